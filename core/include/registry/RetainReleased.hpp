// RetainReleased: as a cache's Retention, keeps a strong reference to the resources released
// most recently, so that a get soon after returns the same object without a factory call.
// It is not a size-bounded cache of live resources: what is in use is never counted.
//
//   struct TextureCacheOptions : registry::CacheOptions {
//       using Retention = registry::RetainReleased<registry::LeastRecentlyReleased, TextureBytes>;
//   };
//   registry::RessourceCache<std::string, Texture, TextureCacheOptions> textures(
//       loadTexture, registry::RetentionLimits(64, 256 << 20));   // 64 textures, 256 MiB
//
// Eviction is LeastRecentlyReleased or FrequencyAdmitted. Weight is a function object
// called with a const Resource& when the resource is released, on the releasing thread and
// under no lock; it must not throw. The bounds are the cache's RetentionLimits.
//
// What holds, with every index:
// - a retained resource is the one that a get for its key returns: a key never has two live
//   resources, a retained one included;
// - a get that finds its key retained takes the resource out of the set: it is in use again,
//   its holders keep it alive, and its next release brings it back as the newest member;
// - a resource leaves the set when the bounds push it out (a newer release, or
//   setRetentionLimits() with smaller ones), when clearRetained() is called, or when the cache
//   is destroyed; it then dies unless someone else holds a reference that the factory kept.
//   Its destructor runs on the thread that released or evicted it, under no lock of the
//   cache, after the listener's evicted;
// - the bounds hold whenever no call is under way: while releases run on several threads, the
//   set may hold one resource more than the bounds for each release that has kept its
//   resource and not yet evicted (see detail/RetainedSet.hpp);
// - count() counts the retained resources with those in use: they are alive.
// - a get for a key whose resource is being destroyed on eviction waits until the destructor
//   has returned (on the evicting thread itself, it returns an empty handle, as a get from a
//   resource's own destructor does).
#ifndef REGISTRY_RETAINRELEASED_HPP
#define REGISTRY_RETAINRELEASED_HPP

#include "registry/LeastRecentlyReleased.hpp"
#include "registry/UnitWeight.hpp"

namespace registry {

template <class Eviction = LeastRecentlyReleased, class Weight = UnitWeight>
struct RetainReleased {
    using EvictionPolicy = Eviction;
    using Weigher = Weight;
};

}  // namespace registry

#endif  // REGISTRY_RETAINRELEASED_HPP
