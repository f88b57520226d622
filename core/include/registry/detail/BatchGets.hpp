// BatchGets: how a thread-safe cache's getAll serves many keys with one call of a bulk factory:
// hits at once, the missing keys reserved together and made by the one call, the keys busy
// elsewhere got one by one after the batch has given its own back. Not the cache's menu:
// RessourceCache::getAll is, and calls this with keys that live as long as the batch.
#ifndef REGISTRY_DETAIL_BATCHGETS_HPP
#define REGISTRY_DETAIL_BATCHGETS_HPP

#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "registry/StillWanted.hpp"
#include "registry/detail/BusyKey.hpp"

namespace registry::detail {

// Reaches the cache's entries, factory and keeper as a friend of the cache's.
template <class Cache>
struct BatchGets {
    using Key = typename Cache::key_type;
    using Handle = typename Cache::Handle;

    template <class Keys, class Bulk>
    static std::vector<Handle> gather(Cache& cache, const Keys& keys, Bulk&& bulk) {
        static_assert(std::is_invocable<Bulk&, const std::vector<Key>&>::value,
                      "registry::RessourceCache::getAll(): the bulk factory is called with a "
                      "const std::vector<Key>& of the keys to make");
        std::vector<const Key*> asked;
        std::vector<Handle> resources;
        for (const Key& key : keys) {
            asked.push_back(&key);
            resources.push_back(cache.entries.find(key));
            if (resources.back()) cache.keeper.hit();
        }
        if (!cache.factory) return resources;
        // Keys busy elsewhere, or asked for twice: got once the batch has given its own
        // reservations back, so that it never waits while holding them.
        std::vector<std::size_t> later;
        std::deque<Reserved> reserved;
        for (std::size_t slot = 0; slot < asked.size(); ++slot) {
            if (resources[slot]) continue;
            Reserved& mine = reserved.emplace_back(slot, cache.entries, *asked[slot], BusyKey::giveUp);
            // A retained resource is had at once, as a hit.
            if (mine.claim.revives()) {
                resources[slot] = cache.publishRevived(mine.claim);
                reserved.pop_back();
                continue;
            }
            if (mine.claim.isOurs()) {
                mine.readied = cache.keeper.ready(*asked[slot]);
                continue;
            }
            resources[slot] = mine.claim.found();
            if (resources[slot])
                cache.keeper.hit();
            else
                later.push_back(slot);
            reserved.pop_back();
        }
        {
            // The batch's caller waits for what the bulk factory makes.
            const RunningLoadScope blocking;
            makeAll(cache, asked, std::forward<Bulk>(bulk), reserved);
        }
        publishAll(cache, reserved,
                   [&](std::size_t slot, Handle published) { resources[slot] = std::move(published); });
        reserved.clear();
        for (const std::size_t slot : later) resources[slot] = cache.get(*asked[slot]);
        return resources;
    }

    using Claim = typename Cache::Entries::Claim;

    // A key that a batch reserved, and what its miss needs. The claim is a blocking get's
    // that gives up on a busy key, or an asynchronous batch's, with its waiter.
    struct Reserved {
        template <class... ClaimArguments>
        Reserved(std::size_t asked, typename Cache::Entries& store, const Key& key,
                 ClaimArguments&&... arguments)
            : slot(asked), claim(store, key, std::forward<ClaimArguments>(arguments)...) {}
        const std::size_t slot;
        Claim claim;
        typename Cache::Keeper::Readied readied;
    };

    // Publishes what the bulk factory made for each of `reserved`, which `published(slot,
    // handle)` is told of.
    template <class Reserveds, class Published>
    static void publishAll(Cache& cache, Reserveds& reserved, Published&& published) {
        for (Reserved& each : reserved) {
            published(each.slot, each.claim.publish(each.readied.result.handle));
            cache.keeper.published(each.readied.result);
            cache.keeper.hits(each.claim.served());
        }
    }

    // One call of the bulk factory for the reserved keys that need making, if any. If it
    // throws, the keys' asynchronous waiters get the exception as the keys are given back.
    template <class Bulk, class Reserveds>
    static void makeAll(Cache& cache, const std::vector<const Key*>& asked, Bulk&& bulk,
                        Reserveds& reserved) {
        std::vector<Key> needed;
        for (const Reserved& each : reserved)
            if (each.readied.needsMaking) needed.push_back(*asked[each.slot]);
        if (needed.empty()) return;
        try {
            auto&& made =
                cache.keeper.callBulk([&]() -> decltype(auto) { return bulk(std::as_const(needed)); });
            auto position = std::begin(made);
            const auto end = std::end(made);
            for (Reserved& each : reserved) {
                if (!each.readied.needsMaking) continue;
                Handle handle;
                if (position != end) {
                    handle = *position;
                    ++position;
                }
                if (!handle) cache.keeper.bulkLeftOut();
                each.readied.result = cache.keeper.adopt(*asked[each.slot], each.readied, std::move(handle));
            }
        } catch (...) {
            for (Reserved& each : reserved) each.claim.fail(std::current_exception());
            throw;
        }
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_BATCHGETS_HPP
