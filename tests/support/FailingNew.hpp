// failing_new: a global operator new that can be told to fail, for proving that code keeps
// its promises when any one of its allocations throws std::bad_alloc.
// Linking support/FailingNew.cpp into a test program replaces operator new and delete for
// the whole program. Counting is safe from any thread; making an allocation fail is meant
// for one thread at a time.
#ifndef TESTS_SUPPORT_FAILINGNEW_HPP
#define TESTS_SUPPORT_FAILINGNEW_HPP

#include <cstddef>

namespace failing_new {

// Makes the k-th allocation from now (k >= 1) throw std::bad_alloc; the ones after it
// succeed again. Clears fired().
void failAt(long k);
// No allocation is made to fail any more.
void disarm();
// Whether the allocation chosen by failAt() has been reached and made to fail.
bool fired();
// Blocks obtained through operator new and not yet given back.
long liveBlocks();
// Allocations made through operator new since the program started, failed ones excluded.
long allocations();
// Bytes asked for through operator new in the blocks not yet given back.
std::size_t liveBytes();

}  // namespace failing_new

#endif  // TESTS_SUPPORT_FAILINGNEW_HPP
