// ExpiringStore: the entries of a single-threaded cache whose entries outlive their
// resources. Each entry is a weak reference in a map; an expired one is reused when its key
// comes back, and none is ever erased while the store lives. Not for use by several threads.
#ifndef REGISTRY_DETAIL_EXPIRINGSTORE_HPP
#define REGISTRY_DETAIL_EXPIRINGSTORE_HPP

#include <algorithm>
#include <cstddef>

#include <boost/config.hpp>

#include "registry/detail/BusyKey.hpp"
#include "registry/detail/ResourcePlace.hpp"
#include "registry/detail/SingleThreadCheck.hpp"

namespace registry::detail {

template <class Key, class Resource, class Keys, class Handles>
class ExpiringStore {
public:
    using Handle = typename Handles::template Shared<Resource>;
    using Weak = typename Handles::template Weak<Resource>;
    using Use = SingleThreadCheck::Scope;

    // Its entries are nodes of a map, with no room for a resource: one made in place goes on
    // the heap, so that an expired entry keeps no dead resource's bytes.
    explicit ExpiringStore(std::size_t /*resourceRoom*/ = 0) {}

    // A get or a count. A release touches no entry, so it needs none.
    Use use() const { return Use(user); }

    // A map finds its key again as it records it: a find learns nothing for a claim.
    struct Lookup {};
    BOOST_FORCEINLINE Handle find(const Key& key, Lookup& /*lookup*/) const { return find(key); }

    // lock() is the expiry test and the promotion in one step: it yields an empty handle
    // rather than throwing when the resource has died.
    BOOST_FORCEINLINE Handle find(const Key& key) const {
        const auto found = entries.find(key);
        return found == entries.end() ? Handle() : found->second.lock();
    }

    // Linear in the number of keys ever created, expired ones included.
    int count() const {
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [](const auto& entry) { return !entry.second.expired(); }));
    }

    // With one thread nobody can make the key meanwhile: a claim is always ours and
    // reserves nothing, so a factory that throws leaves nothing to undo.
    class Claim {
    public:
        Claim(ExpiringStore& owner, const Key& claimed, BusyKey /*busy*/ = BusyKey::wait)
            : store(owner), key(claimed) {}
        Claim(ExpiringStore& owner, const Key& claimed, const Lookup& /*lookup*/,
              BusyKey busy = BusyKey::wait, WaitNotice /*notice*/ = {})
            : Claim(owner, claimed, busy) {}

        bool isOurs() const { return true; }
        Handle found() const { return Handle(); }

        ResourcePlace<Resource, Handles> place() const { return {}; }

        // Records `created` under the key, reusing the expired entry of an earlier life of
        // the resource if there is one; an empty handle is recorded as an expired entry.
        // try_emplace copies the key only when the entry is new, so re-creating an expired
        // resource allocates nothing here. The weak reference is assigned from the handle,
        // with no temporary of its own, whose release the analyser cannot tell from the last.
        Handle publish(const Handle& created) {
            store.entries.try_emplace(key, Weak()).first->second = created;
            return created;
        }

    private:
        ExpiringStore& store;
        const Key& key;
    };

private:
    typename Keys::template Map<Weak> entries;
    SingleThreadCheck user;
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_EXPIRINGSTORE_HPP
