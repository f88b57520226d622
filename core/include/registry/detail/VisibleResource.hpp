// VisibleResource: what an entry's weak reference points to, kept beside it for visits, which
// take no handle; nothing at all in a store made without visits. Set with the weak reference.
#ifndef REGISTRY_DETAIL_VISIBLERESOURCE_HPP
#define REGISTRY_DETAIL_VISIBLERESOURCE_HPP

namespace registry::detail {

template <class Resource, bool visitable>
struct VisibleResource {
    Resource* visible = nullptr;
};

template <class Resource>
struct VisibleResource<Resource, false> {};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_VISIBLERESOURCE_HPP
