// The actor helper: every actor owns a strand, and each of its public async operations
// runs its body as a coroutine spawned on that strand. One call runs at a time on the
// strand, but another may run while the body awaits, so state is re-read after each wait.
//
// Compiler note (g++ 12): inside a coroutine, a lambda (or any aggregate) temporary whose
// captures have destructors, written in the operand of co_await, is destroyed twice, so
// `co_await onStrand(strand_, [self]() -> Awaitable<T> {...})` corrupts `self`'s reference
// count. Name the lambda first, or return the awaitable from a plain (non-coroutine) function:
//
//   auto body = [self = shared_from_this()]() -> Awaitable<T> { ... };
//   co_return co_await onStrand(strand_, std::move(body));
//
//   Awaitable<T> Actor::op() { return onStrand(strand_, [self = shared_from_this()]() ... ); }
//
// Lambdas that capture only references or trivially destructible values are not affected.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace mobrel::kit {

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<Executor>;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

inline Strand makeStrand(const Executor& executor) { return boost::asio::make_strand(executor); }

// Runs `body` (a callable returning Awaitable<T>) on `strand` and resumes the caller, on the
// caller's own executor, with its result or exception. The callable is kept alive until
// the body finishes, so captures (typically `self = shared_from_this()`) are safe.
// Both arguments are taken by value: the returned awaitable is lazy, so `return onStrand(...)`
// from a plain function must not leave it referring to a temporary strand or lambda.
template <class Body>
auto onStrand(Strand strand, Body body) -> decltype(body()) {
  co_return co_await boost::asio::co_spawn(strand, std::move(body), boost::asio::use_awaitable);
}

}  // namespace mobrel::kit
