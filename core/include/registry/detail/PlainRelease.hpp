// PlainRelease: how a thread-safe store's deleter lets go of a handle that has nothing behind
// it but the resource: in one step. A handle whose owner does more on release brings its own.
//
// The deleter lets go of the handle that a miss published in two steps. First, with the key's
// entry held dying so that no other thread makes a second resource meanwhile, leaveKey(handle):
// the resource dies, or a retention set keeps it. Then, with the entry gone, the handle itself
// goes, and whatever its owner does on release beside (the evictions that a kept resource
// pushes out) meets the key as any other thread would: retained, or free to be made anew.
#ifndef REGISTRY_DETAIL_PLAINRELEASE_HPP
#define REGISTRY_DETAIL_PLAINRELEASE_HPP

namespace registry::detail {

struct PlainRelease {
    template <class Handle>
    void leaveKey(Handle& handle) const noexcept {
        handle.reset();
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_PLAINRELEASE_HPP
