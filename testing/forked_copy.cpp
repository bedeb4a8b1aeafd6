/*
 * Forks, runs the body in the child and polls from the parent until the child ends or time runs
 * out, reducing the wait status to an exit code or nothing.
 */
#include "testing/forked_copy.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace mobrel::testing {

std::optional<int> runInForkedCopy(const std::function<int()>& body, std::chrono::milliseconds limit,
                                   const std::function<void(pid_t copy)>& alongside) {
  const pid_t copy = ::fork();
  if (copy < 0) return std::nullopt;
  if (copy == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the forked copy threw: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "the forked copy threw\n");
    }
    // No exit handlers, no leak check: they belong to the test run, not to its copy.
    std::fflush(stderr);
    ::_exit(code);
  }
  // The clock starts before `alongside` runs, so time spent there counts against `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (alongside) alongside(copy);
  int status = 0;
  pid_t waited = 0;
  // WNOHANG answers 0 while the copy still runs; -1, as when something else already reaped it,
  // leaves the loop and becomes nullopt below.
  while ((waited = ::waitpid(copy, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(copy, SIGKILL);
      ::waitpid(copy, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (waited != copy || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace mobrel::testing
