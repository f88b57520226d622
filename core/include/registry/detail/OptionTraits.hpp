// OptionTraits: what a cache reads of its Options and its Index at compile time: whether the
// options are options at all, the members they name or leave to the defaults, and what the
// index says of hashing. Not for users: CacheOptions.hpp is how options are written.
#ifndef REGISTRY_DETAIL_OPTIONTRAITS_HPP
#define REGISTRY_DETAIL_OPTIONTRAITS_HPP

#include <type_traits>

#include <boost/core/ref.hpp>

#include "registry/CacheOptions.hpp"
#include "registry/KeyHash.hpp"

namespace registry::detail {

template <class Options, class = void>
struct IsCacheOptions : std::false_type {};
template <class Options>
struct IsCacheOptions<
    Options, std::void_t<typename Options::Index, typename Options::Lifetime, typename Options::Handles>>
    : std::true_type {};

template <class Index, class Lifetime>
struct ResolvedLifetime {
    using type = Lifetime;
};
template <class Index>
struct ResolvedLifetime<Index, IndexDefaultLifetime> {
    using type = typename Index::DefaultLifetime;
};

// Options written for a version without retention, statistics and listeners name none of
// them: they get the defaults. Named<Options> is the member an option is read from.
template <class Options, template <class> class Named, class Default, class = void>
struct OptionOr {
    using type = Default;
};
template <class Options, template <class> class Named, class Default>
struct OptionOr<Options, Named, Default, std::void_t<Named<Options>>> {
    using type = Named<Options>;
};
template <class Options>
using NamedRetention = typename Options::Retention;
template <class Options>
using NamedStatistics = typename Options::Statistics;
template <class Options>
using NamedListener = typename Options::Listener;
template <class Options>
using NamedVisits = typename Options::Visits;

// The hash by which a cache's retention set finds keys: the index's, if it hashes them.
template <class Index, class = void>
struct KeyHasherOf {
    using type = KeyHash;
    static constexpr bool indexHashes = false;
};
template <class Index>
struct KeyHasherOf<Index, std::void_t<typename Index::KeyHasher>> {
    using type = typename Index::KeyHasher;
    static constexpr bool indexHashes = true;
};

// Whether a Retention option admits by frequency, which needs a hash of the key.
template <class Retention, class = void>
struct AdmitsByFrequency : std::false_type {};
template <class Retention>
struct AdmitsByFrequency<Retention, std::void_t<typename Retention::EvictionPolicy>>
    : std::integral_constant<bool, Retention::EvictionPolicy::admitsByFrequency> {};

template <class Callable>
struct IsBoostReference : std::false_type {};
template <class Callable>
struct IsBoostReference<boost::reference_wrapper<Callable>> : std::true_type {};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_OPTIONTRAITS_HPP
