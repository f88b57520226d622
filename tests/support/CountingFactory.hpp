// Probe and CountingFactory: a resource that counts how many of its kind are alive, and a
// factory that numbers what it makes and can be told to throw or to hand back an empty
// handle, so that a test sees exactly when the cache made or destroyed something.
#ifndef TESTS_SUPPORT_COUNTINGFACTORY_HPP
#define TESTS_SUPPORT_COUNTINGFACTORY_HPP

#include <any>
#include <stdexcept>
#include <vector>

#include <boost/shared_ptr.hpp>

struct Probe {
    Probe(int serial, int& alive) : serial(serial), alive(alive) { ++alive; }
    ~Probe() { --alive; }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    int serial;
    int& alive;
    // What a probe holds of its own cache or of another, for the tests of nested releases:
    // handles of either family.
    std::vector<std::any> holds;
};

// A cache keeps a copy of its factory: std::ref lets a test watch the original.
template <class Key, class Handle = boost::shared_ptr<Probe>>
struct CountingFactory {
    int calls = 0;
    int alive = 0;
    bool throws = false;
    bool returnsEmpty = false;

    Handle operator()(const Key& /*key*/) {
        ++calls;
        if (throws) throw std::runtime_error("factory failed");
        if (returnsEmpty) return {};
        return Handle(new Probe(calls, alive));
    }
};

#endif  // TESTS_SUPPORT_COUNTINGFACTORY_HPP
