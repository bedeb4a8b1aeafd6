/*
 * Starts a child with posix_spawnp, its standard streams on pipes or /dev/null, and collects its
 * output, exit status and CPU time. While the calling thread reads standard output, helper threads
 * feed standard input and read standard error, because a child stuck on one full or empty pipe
 * would stall the others. The child is reaped only after these streams have ended.
 */
#include "testing/process_run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace mobrel::testing {
namespace {

// Takes over `fd` and reads to end of file, which comes only once every copy of the write end is
// closed. An error other than EINTR ends the text the same way.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes all of `bytes` to `fd` and closes it; a reader that went away ends the writing
// (SIGPIPE is held off this thread, so the write fails with EPIPE instead).
void feed(int fd, const std::string& bytes) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  // A pipe may take less than it is offered: if 65536 of 100000 bytes go in, the next write starts
  // at 65536 with 34464 left. Empty input skips the loop, so the child sees end of file at once.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A SIGPIPE raised here stays pending on this thread and goes with it.
}

}  // namespace

ProcessRun runProcess(std::vector<std::string> argv, std::vector<std::string> environment, ProcessOutput output,
                      std::optional<std::string> input) {
  ProcessRun result;
  if (argv.empty()) return result;
  const bool collect = output == ProcessOutput::collected;
  std::array<int, 2> outPipe{-1, -1}, errPipe{-1, -1}, inPipe{-1, -1};
  // O_CLOEXEC leaves the child only its dup2 copies. If it inherited the write end of its own
  // input pipe, it would never see that input end.
  if (collect && (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0)) return result;
  if (input && ::pipe2(inPipe.data(), O_CLOEXEC) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (collect) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : environment) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds these write ends, drain cannot reach end of file.
  if (collect) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
  }
  if (input) ::close(inPipe[0]);
  if (spawned != 0) {
    if (collect) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
    }
    if (input) ::close(inPipe[1]);
    return result;
  }
  std::thread writer;
  if (input) writer = std::thread([&] { feed(inPipe[1], *input); });
  if (collect) {
    // Each thread fills a different member of `result`, so no lock is needed; the join comes
    // before `err` is used.
    std::thread errReader([&] { result.err = drain(errPipe[0]); });
    result.out = drain(outPipe[0]);
    errReader.join();
  }
  if (writer.joinable()) writer.join();
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // User time 1 s 250000 us plus system time 0 s 500000 us gives 1 + 750000 / 1e6 = 1.75.
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace mobrel::testing
