// Runs a test body in a copy of this process made by fork(): for what a copy must still be
// able to do (a library that forks and then starts a program), and for changes to the whole
// process (limits, user) that must not reach the test run itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace mobrel::testing {

// The copy runs `body` and exits at once with what it returns (99 when it threw; write the
// reason to standard error). `alongside`, when given, runs here meanwhile with the copy's pid
// (to trace it, say); it must not reap the copy. The answer is the copy's exit code, or
// nothing when the copy did not exit within `limit` (it is killed then) or ended by a signal.
std::optional<int> runInForkedCopy(const std::function<int()>& body, std::chrono::milliseconds limit,
                                   const std::function<void(pid_t copy)>& alongside = {});

}  // namespace mobrel::testing
