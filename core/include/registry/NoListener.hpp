// NoListener: a cache that tells nobody what it does. The default. A listener of your own
// is a class with these three members, named as the cache's Listener and given to its
// constructor (or default-constructed):
//
//   struct TextureLog {
//       // the factory made key's resource
//       void created(const std::string& key);
//       // key's resource died: its last handle went, or it left the retention set unheld
//       void died(const std::string& key, registry::RemovalCause cause);
//       // the retention set let go of key's resource, which is still alive here
//       void evicted(const std::string& key, const Texture& texture, registry::RemovalCause cause);
//   };
//
// died may leave out the cause, and evicted the resource, or the resource and the cause:
// void died(const std::string& key) and void evicted(const std::string& key) are called
// as they were before causes were told. When each is called, on which thread and under
// which lock, is RessourceCache's to say.
#ifndef REGISTRY_NOLISTENER_HPP
#define REGISTRY_NOLISTENER_HPP

#include "registry/RemovalCause.hpp"

namespace registry {

struct NoListener {
    template <class Key>
    void created(const Key& /*key*/) noexcept {}
    template <class Key>
    void died(const Key& /*key*/, RemovalCause /*cause*/) noexcept {}
    template <class Key, class Resource>
    void evicted(const Key& /*key*/, const Resource& /*resource*/, RemovalCause /*cause*/) noexcept {}
};

}  // namespace registry

#endif  // REGISTRY_NOLISTENER_HPP
