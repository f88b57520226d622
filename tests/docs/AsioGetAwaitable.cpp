// <registry/AsioGet.hpp> alone brings use_awaitable wherever the manual's coroutine examples
// are built: it includes what Boost 1.74's awaitable.hpp needs first, and the examples, which
// include Asio's co_spawn.hpp too, would not notice if it did not.
#include <registry/AsioGet.hpp>

boost::asio::awaitable<int> answer() {
    co_return 42;
}
auto awaitableToken() {
    return boost::asio::use_awaitable;
}
