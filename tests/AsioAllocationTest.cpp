// asyncGet's initiation when memory runs out, with a cancellation slot bound (Boost 1.77 and
// later): an initiation that throws std::bad_alloc leaves nothing behind, neither in the
// handler's slot nor on its executor, and its handler never runs, whatever the slot is told
// later. Its own program: it replaces the global operator new.
#include <registry/AsioGet.hpp>

#ifdef REGISTRY_ASIO_HAS_CANCELLATION

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <registry/RessourceCache.hpp>

#include "support/CacheOptions.hpp"
#include "support/FailEachAllocation.hpp"
#include "support/FailingNew.hpp"

namespace {

using boost::asio::cancellation_type;

template <class Set>
class AsioInitiationUnderAllocationFailure : public SettledTest<Set> {
protected:
    using Cache = typename Set::template Cache<std::string, std::string>;
    using Handle = HandleOf<Set, std::string>;

    Cache cache{[](const std::string& key) { return Handle(new std::string("made " + key)); }};
    boost::asio::io_context loads;
    boost::asio::io_context frames;
};
TYPED_TEST_SUITE(AsioInitiationUnderAllocationFailure, ThreadSafeSets, OptionSetName);

// Each allocation of the initiation through operator new fails in turn (the waiter, the
// reservation, the load task; Asio's handler memory, the slot's included, comes from
// aligned_alloc instead), then the load runs with nothing failing: the get either throws
// from asyncGet, or its handler runs once.
TYPED_TEST(AsioInitiationUnderAllocationFailure, AnInitiationThatThrowsLeavesNothingInTheSlot) {
    const std::string key = "a key long enough not to be stored in the string itself";
    int threwAt = 0;
    bool gotThrough = false;
    for (long k = 1; k < 1000; ++k) {
        SCOPED_TRACE(at(k));
        boost::asio::cancellation_signal signal;
        int calls = 0;
        bool threw = false;
        failing_new::failAt(k);
        try {
            registry::asyncGet(
                this->cache, key, this->loads.get_executor(),
                boost::asio::bind_cancellation_slot(
                    signal.slot(), boost::asio::bind_executor(
                                       this->frames, [&calls](std::exception_ptr,
                                                              typename TestFixture::Handle) { ++calls; })));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = failing_new::fired();
        failing_new::disarm();
        if (!threw) {
            // Got through, or what failed after the reservation reaches the handler instead.
            this->loads.restart();
            this->loads.run();
            this->frames.restart();
            this->frames.run();
            EXPECT_EQ(calls, 1);
            EXPECT_FALSE(signal.slot().has_handler());
            if (!fired) {
                gotThrough = true;
                break;
            }
            continue;
        }
        ++threwAt;
        const bool slotHeld = signal.slot().has_handler();
        signal.emit(cancellation_type::terminal);
        this->loads.restart();
        this->loads.run();
        // run() returns only once no work is outstanding: the failed get keeps none.
        this->frames.restart();
        this->frames.poll();
        const bool framesIdle = this->frames.stopped();
        EXPECT_FALSE(slotHeld) << "the slot keeps the handler of a get that threw";
        EXPECT_EQ(calls, 0) << "the handler of a get that threw must never run";
        EXPECT_TRUE(framesIdle) << "the handler's executor is kept busy by a get that threw";
        EXPECT_EQ(this->cache.count(), 0);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(gotThrough);
    EXPECT_GT(threwAt, 2) << "the waiter, the reservation's claim and its entry each allocate";
}

}  // namespace

#endif  // REGISTRY_ASIO_HAS_CANCELLATION
