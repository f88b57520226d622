// CacheOptions: how a RessourceCache keeps its entries, which handles it gives out, and what
// it does besides (retention, statistics, a listener), chosen at compile time. Derive from
// it and redefine only what differs:
//
//   struct TextureCacheOptions : registry::CacheOptions {
//       using Index = registry::ConcurrentHashedIndex;   // thread-safe
//       using Handles = registry::StdHandles;            // std::shared_ptr
//   };
//   registry::RessourceCache<std::string, Texture, TextureCacheOptions> textures(loadTexture);
//
// It holds types only; a cache keeps no options object.
#ifndef REGISTRY_CACHEOPTIONS_HPP
#define REGISTRY_CACHEOPTIONS_HPP

#include "registry/BoostHandles.hpp"
#include "registry/NoListener.hpp"
#include "registry/NoRetention.hpp"
#include "registry/NoStatistics.hpp"
#include "registry/NoVisits.hpp"
#include "registry/OrderedIndex.hpp"

namespace registry {

// As a Lifetime: whatever the index chooses, KeepExpired for the single-threaded indexes
// and ReclaimExpired for the thread-safe ones, which allow nothing else.
struct IndexDefaultLifetime {};

struct CacheOptions {
    // OrderedIndex (a std::map; the default), HashedIndex (a hash table),
    // ConcurrentHashedIndex (thread-safe, lock-free hits; needs userspace RCU) or
    // StripedHashedIndex (thread-safe on the standard library alone; hits lock a stripe).
    using Index = OrderedIndex;
    // KeepExpired (an entry stays, expired, after its resource dies, and is reused when the
    // key comes back) or ReclaimExpired (the entry leaves with its resource).
    using Lifetime = IndexDefaultLifetime;
    // BoostHandles (boost::shared_ptr and boost::function; the default) or StdHandles
    // (std::shared_ptr, and any callable as factory, move-only ones included).
    using Handles = BoostHandles;
    // NoRetention (a resource dies with its last handle) or RetainReleased (the resources
    // released most recently are kept alive, within RetentionLimits given to the cache).
    using Retention = NoRetention;
    // NoStatistics or CountStatistics (RessourceCache::statistics() reports hits, misses,
    // factory calls and the rest).
    using Statistics = NoStatistics;
    // NoListener, or a class of yours told of each creation, death and eviction, with the key
    // (see NoListener.hpp).
    using Listener = NoListener;
    // NoVisits or AllowVisits (with a thread-safe index, RessourceCache::visit() uses a live
    // resource without taking a handle; see AllowVisits.hpp).
    using Visits = NoVisits;
};

}  // namespace registry

#endif  // REGISTRY_CACHEOPTIONS_HPP
