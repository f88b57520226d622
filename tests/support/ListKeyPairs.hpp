// Pairs of list keys that name one entry only when equal, and that differ in the ways that
// an ordering or a hash could get wrong: order, a prefix, a repeat, the name.
#ifndef TESTS_SUPPORT_LISTKEYPAIRS_HPP
#define TESTS_SUPPORT_LISTKEYPAIRS_HPP

#include <vector>

#include "resources/ImageListKey.hpp"

struct KeyPair {
    const char* what;
    ImageListKey first;
    ImageListKey second;
    bool sameEntry;
};

inline std::vector<KeyPair> listKeyPairs() {
    return {
        {"identical", {"car", {2, 3}}, {"car", {2, 3}}, true},
        {"same indices, other order", {"car", {2, 3}}, {"car", {3, 2}}, false},
        {"proper prefix", {"car", {2, 3}}, {"car", {2, 3, 5}}, false},
        {"empty list and its extension", {"car", {}}, {"car", {2}}, false},
        {"repeated index", {"car", {7}}, {"car", {7, 7}}, false},
        {"other name", {"car", {2, 3}}, {"cars", {2, 3}}, false},
        {"name prefix", {"", {2}}, {"c", {2}}, false},
    };
}

#endif  // TESTS_SUPPORT_LISTKEYPAIRS_HPP
