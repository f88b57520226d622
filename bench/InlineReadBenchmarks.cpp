// The lock-free index's hit on one thread with liburcu's read sections inlined: what the two
// calls into liburcu-bp cost every hit. The library never asks for the inlining, which would
// put liburcu's LGPL code into a program that did not choose it (see ConcurrentHashedIndex.hpp);
// a program that may define _LGPL_SOURCE gets it, as this translation unit does.
//
// The cache here hashes through a type of its own, so that its store is an instantiation of
// this translation unit alone, and no other's out-of-line read section is linked in its place.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): liburcu names it so
#define _LGPL_SOURCE

#include <cstddef>
#include <vector>

#include "bench/BenchSupport.hpp"

namespace {

struct InlinedHash : registry::KeyHash {};

template <class Key>
using InlinedCache =
    registry::RessourceCache<Key, Payload, BenchOptions<registry::BasicConcurrentHashedIndex<InlinedHash>>>;

template <class Key>
void hitInlined(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<Key> keys = makeKeys<Key>(0, count);
    InlinedCache<Key> cache(&makePayload<Key>);
    // cppcheck-suppress unreadVariable ; the handles keep the keys live
    const auto held = holdEach(cache, keys);
    getInTurn(state, cache, keys);
}

}  // namespace

void registerInlineReads() {
    registerPerCount("ImageKey", {{"hit-thread-safe-inlined", &hitInlined<ImageKey>}});
    registerPerCount("ImageListKey", {{"hit-thread-safe-inlined", &hitInlined<ImageListKey>}});
}
