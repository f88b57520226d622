// RejectedStore: stands in for the store of a cache whose key or options failed one of the
// indexes' static_asserts. It declares what the cache calls and defines nothing, so that
// the failed assertion is the only error a compiler reports, not the first of a cascade
// from inside the containers. It can never be part of a program that builds.
#ifndef REGISTRY_DETAIL_REJECTEDSTORE_HPP
#define REGISTRY_DETAIL_REJECTEDSTORE_HPP

#include <cstddef>
#include <exception>
#include <memory>

#include "registry/detail/BusyKey.hpp"
#include "registry/detail/KeyWaiters.hpp"
#include "registry/detail/ResourcePlace.hpp"

namespace registry::detail {

template <class Key, class Resource, class Handles>
class RejectedStore {
public:
    using Handle = typename Handles::template Shared<Resource>;
    struct Use {};

    template <class... Told>
    explicit RejectedStore(std::size_t resourceRoom = 0, const Told&... told);

    Use use() const;
    struct Lookup {};
    Handle find(const Key& key) const;
    Handle find(const Key& key, Lookup& lookup) const;
    template <class Visitor>
    bool visit(const Key& key, Visitor& visitor) const;
    int count() const;

    class Claim {
    public:
        Claim(RejectedStore& store, const Key& key, BusyKey busy = BusyKey::wait);
        Claim(RejectedStore& store, const Key& key, const Lookup& lookup, BusyKey busy = BusyKey::wait,
              WaitNotice notice = {});
        Claim(RejectedStore& store, const Key& key, std::shared_ptr<KeyWaiter<Handle>> waiter);
        bool isOurs() const;
        Handle found() const;
        ResourcePlace<Resource, Handles> place() const;
        bool joined() const;
        std::size_t served() const;
        bool begin();
        bool stillWanted();
        void fail(std::exception_ptr error);
        Handle publish(const Handle& created);
    };
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_REJECTEDSTORE_HPP
