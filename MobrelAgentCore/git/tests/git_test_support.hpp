// Real git repositories in temporary folders for the git tests: a private HOME and no system
// configuration, so the machine's own git settings never leak in, and a synchronous git for
// setting repositories up.
#pragma once

#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

// Handed to posix_spawn below, so the variables that GitFixture sets with setenv reach the git
// child as well.
extern char** environ;

namespace mobrel::core::gittest {

namespace fs = std::filesystem;

// The status stays -1 when no exit code came back: the pipe or the spawn failed, or a signal ended
// git.
struct Result {
  int status = -1;
  std::string out;
};

// Runs /usr/bin/git synchronously in `directory`; standard error is discarded.
inline Result gitIn(const fs::path& directory, std::vector<std::string> arguments) {
  std::vector<std::string> argv{"git", "-C", directory.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // raw points into the strings of argv, so argv must not grow or go away between here and the
  // spawn.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in the order they are added: standard output becomes the pipe,
  // the other two streams become /dev/null, then the child drops its read end.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent has just closed its write end; without that the loop below would never see the end
  // of the output. Reading to the end before waitpid also keeps a git that prints more than the
  // pipe holds from blocking for good.
  Result result;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  // A failed spawn left no child to wait for, so the status stays -1.
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Drops trailing line ends and the exit status: a git that fails gives whatever it printed, often
// "". Callers that care about success use gitIn.
inline std::string gitOut(const fs::path& directory, std::vector<std::string> arguments) {
  auto out = gitIn(directory, std::move(arguments)).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Replaces an existing file. The temporary stream closes at the end of its statement, so a git
// started next sees the whole content.
inline void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before root and saved are filled; TearDown still runs and copes with both
    // being empty.
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    // Process id and test name keep test processes that run side by side out of each other's
    // folders.
    root = fs::temp_directory_path() / ("mobrel-git-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    // Needs the folder to exist, so it comes after the creation. git reports resolved paths, and
    // tests compare them with paths built from root.
    root = fs::canonical(root);
    // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can unset it
    // again.
    for (const auto* name : {"HOME", "GIT_CONFIG_NOSYSTEM", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                             "GIT_COMMITTER_EMAIL", "GIT_CONFIG_GLOBAL"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // With an error code the cleanup cannot throw out of TearDown.
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // A repository on branch "main" with the given files committed.
  fs::path makeRepository(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> files) {
    const auto repo = root / name;
    fs::create_directories(repo);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(gitIn(repo, {"init", "-q", "-b", "main"}).status, 0);
    for (const auto& [path, text] : files) write(repo / path, text);
    // With an empty list the repository has no commit, and main is unborn.
    if (files.size() > 0) commitAll(repo, "initial");
    return repo;
  }
  // A failed ASSERT leaves this function but not the test that called it.
  void commitAll(const fs::path& repo, const std::string& message) {
    ASSERT_EQ(gitIn(repo, {"add", "-A"}).status, 0);
    ASSERT_EQ(gitIn(repo, {"commit", "-q", "-m", message}).status, 0);
  }

  // Runs an awaitable-returning callable to its end and gives its value (rethrows).
  template <class Body>
  auto await(Body body) {
    using T = typename decltype(body())::value_type;
    if constexpr (std::is_void_v<T>) {
      mobrel::testing::runCo(io, [&]() -> boost::asio::awaitable<void> { co_await body(); });
    } else {
      // The optional spares T a default constructor.
      std::optional<T> out;
      mobrel::testing::runCo(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await body()); });
      return std::move(*out);
    }
  }

  boost::asio::io_context io;
  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace mobrel::core::gittest
