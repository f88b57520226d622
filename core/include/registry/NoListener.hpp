// NoListener: a cache that tells nobody what it does. The default. A listener of your own
// is a class with these three members, named as the cache's Listener and given to its
// constructor (or default-constructed):
//
//   struct TextureLog {
//       void created(const std::string& key);   // the factory made key's resource
//       void died(const std::string& key);      // the cache's last reference to it went
//       void evicted(const std::string& key);   // the retention set let go of it
//   };
//
// When each is called, on which thread and under which lock, is RessourceCache's to say.
#ifndef REGISTRY_NOLISTENER_HPP
#define REGISTRY_NOLISTENER_HPP

namespace registry {

struct NoListener {
    template <class Key>
    void created(const Key& /*key*/) noexcept {}
    template <class Key>
    void died(const Key& /*key*/) noexcept {}
    template <class Key>
    void evicted(const Key& /*key*/) noexcept {}
};

}  // namespace registry

#endif  // REGISTRY_NOLISTENER_HPP
