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

namespace registry {
namespace detail {

template <class Head, class Tail>
std::true_type tupleTest(const boost::tuples::cons<Head, Tail>*);
std::false_type tupleTest(const void*);

template <class Key>
constexpr bool isTuple() {
    return decltype(tupleTest(static_cast<const Key*>(nullptr)))::value;
}

template <template <class...> class Test, class Head, class Tail>
constexpr bool everyElement(const boost::tuples::cons<Head, Tail>* /*elements*/) {
    if constexpr (std::is_same<Tail, boost::tuples::null_type>::value) {
        return Test<Head>::value;
    } else {
        return Test<Head>::value && everyElement<Test>(static_cast<const Tail*>(nullptr));
    }
}

// Test<Key>, or for a tuple key Test of each element. Test is variadic because the tests
// below take a defaulted second parameter, which clang (before 19, in C++17) will not bind
// to a one-parameter template template parameter.
template <template <class...> class Test, class Key>
constexpr bool keyMeets() {
    if constexpr (isTuple<Key>()) {
        return everyElement<Test>(static_cast<const Key*>(nullptr));
    } else {
        return Test<Key>::value;
    }
}

template <class Value, class = void>
struct HasLess : std::false_type {};
template <class Value>
struct HasLess<Value, std::void_t<decltype(static_cast<bool>(
                          std::declval<const Value&>() < std::declval<const Value&>()))>> : std::true_type {};

template <class Value, class = void>
struct HasEqual : std::false_type {};
template <class Value>
struct HasEqual<Value, std::void_t<decltype(static_cast<bool>(
                           std::declval<const Value&>() == std::declval<const Value&>()))>> : std::true_type {
};

// A hash_value found by argument-dependent lookup or among Boost's own, as boost::hash
// calls it.
namespace hash_lookup {
using boost::hash_value;
template <class Value, class = void>
struct HasHashValue : std::false_type {};
template <class Value>
struct HasHashValue<Value, std::void_t<decltype(hash_value(std::declval<const Value&>()))>> : std::true_type {
};
}  // namespace hash_lookup
using hash_lookup::HasHashValue;

// An enabled std::hash: C++17 makes a disabled one not default-constructible.
template <class Value, class = void>
struct HasStdHash : std::false_type {};
template <class Value>
struct HasStdHash<
    Value, std::enable_if_t<std::is_default_constructible<std::hash<Value>>::value &&
                            std::is_invocable_r<std::size_t, const std::hash<Value>&, const Value&>::value>>
    : std::true_type {};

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

}  // namespace detail
}  // namespace registry

#endif  // REGISTRY_DETAIL_KEYREQUIREMENTS_HPP
