// NoRetention: a cache that keeps nothing alive; a resource dies with its last handle. The
// default; RetainReleased keeps the most recently released resources warm.
#ifndef REGISTRY_NORETENTION_HPP
#define REGISTRY_NORETENTION_HPP

namespace registry {

struct NoRetention {};

}  // namespace registry

#endif  // REGISTRY_NORETENTION_HPP
