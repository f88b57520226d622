// What the indexes need of a key, as compile-time tests, so that a key that lacks something
// is refused by one static_assert that names it, instead of by errors from deep inside the
// standard library or Boost. A boost::tuple key meets a requirement when each of its
// elements does.
#ifndef REGISTRY_DETAIL_KEYREQUIREMENTS_HPP
#define REGISTRY_DETAIL_KEYREQUIREMENTS_HPP

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/tuple/tuple.hpp>
// A tuple key is compared through its elements' operators, and the tuple's own come from
// this header: a key admitted element by element would otherwise fail deep in std::less.
#include <boost/tuple/tuple_comparison.hpp>

namespace registry::detail {

template <class Head, class Tail>
std::true_type tupleTest(const boost::tuples::cons<Head, Tail>*);
std::false_type tupleTest(const void*);

template <class Key>
constexpr bool isTuple() {
    return decltype(tupleTest(static_cast<const Key*>(nullptr)))::value;
}

template <template <class> class Test, class Head, class Tail>
constexpr bool everyElement(const boost::tuples::cons<Head, Tail>* /*elements*/) {
    if constexpr (std::is_same<Tail, boost::tuples::null_type>::value) {
        return Test<Head>::value;
    } else {
        return Test<Head>::value && everyElement<Test>(static_cast<const Tail*>(nullptr));
    }
}

// Test<Key>, or for a tuple key Test of each element.
template <template <class> class Test, class Key>
constexpr bool keyMeets() {
    if constexpr (isTuple<Key>()) {
        return everyElement<Test>(static_cast<const Key*>(nullptr));
    } else {
        return Test<Key>::value;
    }
}

// Each test is a template of one parameter, as keyMeets takes it: the detection's own
// defaulted second parameter stays behind an alias, since clang binds a template with one
// to a template <class> class parameter only with -frelaxed-template-template-args.
template <class Value, class = void>
struct DetectLess : std::false_type {};
template <class Value>
struct DetectLess<Value, std::void_t<decltype(static_cast<bool>(std::declval<const Value&>() <
                                                                std::declval<const Value&>()))>>
    : std::true_type {};
template <class Value>
using HasLess = DetectLess<Value>;

template <class Value, class = void>
struct DetectEqual : std::false_type {};
template <class Value>
struct DetectEqual<Value, std::void_t<decltype(static_cast<bool>(std::declval<const Value&>() ==
                                                                 std::declval<const Value&>()))>>
    : std::true_type {};
template <class Value>
using HasEqual = DetectEqual<Value>;

// A hash_value found by argument-dependent lookup or among Boost's own, as boost::hash
// calls it.
namespace hash_lookup {
using boost::hash_value;
template <class Value, class = void>
struct DetectHashValue : std::false_type {};
template <class Value>
struct DetectHashValue<Value, std::void_t<decltype(hash_value(std::declval<const Value&>()))>>
    : std::true_type {};
}  // namespace hash_lookup
template <class Value>
using HasHashValue = hash_lookup::DetectHashValue<Value>;

// An enabled std::hash: C++17 makes a disabled one not default-constructible.
template <class Value, class = void>
struct DetectStdHash : std::false_type {};
template <class Value>
struct DetectStdHash<
    Value, std::enable_if_t<std::is_default_constructible<std::hash<Value>>::value &&
                            std::is_invocable_r<std::size_t, const std::hash<Value>&, const Value&>::value>>
    : std::true_type {};
template <class Value>
using HasStdHash = DetectStdHash<Value>;

template <class Value>
struct HasHash : std::integral_constant<bool, HasHashValue<Value>::value || HasStdHash<Value>::value> {};

// The hash of one value: boost::hash where it knows the value, else std::hash.
template <class Value>
std::size_t hashOf(const Value& value) {
    if constexpr (HasHashValue<Value>::value) {
        return boost::hash<Value>()(value);
    } else {
        return std::hash<Value>()(value);
    }
}

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_KEYREQUIREMENTS_HPP
