#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orlinth {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Note for g++ 12: an aggregate initialized in place ("Type{...}") must not be
// passed by value to a coroutine; the compiler copies it bitwise into the
// frame. Pass a named object (by reference or moved) instead.

// Completion token of the engine's coroutines: errors come back as values,
// never as exceptions.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace orlinth
