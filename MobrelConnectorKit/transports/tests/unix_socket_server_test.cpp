#include "MobrelConnectorKit/transports/unix_socket_server.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using mobrel::testing::runCo;
using namespace std::chrono_literals;

Awaitable<bool> eventually(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout / 2;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

int errorCode(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

// What one side of a connection saw.
struct Seen {
  std::mutex mutex;
  std::string data;
  std::vector<std::size_t> pieces;
  std::atomic<int> closes{0};

  UnixSocketConnection::DataHandler onData() {
    return [this](std::string bytes) {
      std::lock_guard lock(mutex);
      pieces.push_back(bytes.size());
      data += bytes;
    };
  }
  UnixSocketConnection::CloseHandler onClose() {
    return [this] { ++closes; };
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return data;
  }
};

class UnixSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "uds-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "acp" / "agent.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A server whose accepted connections are started at once and kept.
  std::unique_ptr<UnixSocketServer> makeServer(const std::string& path) {
    return std::make_unique<UnixSocketServer>(io_.get_executor(), path, [this](std::shared_ptr<UnixSocketConnection> c) {
      std::lock_guard lock(mutex_);
      c->start(serverSeen_.onData(), serverSeen_.onClose());
      accepted_.push_back(std::move(c));
    });
  }
  std::size_t acceptedCount() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  std::shared_ptr<UnixSocketConnection> accepted(std::size_t i) {
    std::lock_guard lock(mutex_);
    return accepted_.at(i);
  }

  asio::io_context io_;
  fs::path dir_;
  std::string path_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<UnixSocketConnection>> accepted_;
  Seen serverSeen_;
};

TEST_F(UnixSocketServerTest, ExchangesLinesWithASameUserPeer) {
  auto server = makeServer(path_);
  server->start();
  server->start();  // already listening: nothing happens
  struct stat info {};
  ASSERT_EQ(::lstat((dir_ / "acp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Seen clientSeen;
  runCo(io_, [&]() -> Awaitable<void> {
    auto client = UnixSocketConnection::connect(io_.get_executor(), path_);
    client->start(clientSeen.onData(), clientSeen.onClose());
    EXPECT_TRUE(co_await eventually([&] { return acceptedCount() == 1; }));
    EXPECT_NE(accepted(0)->id(), client->id());

    client->send("{\"jsonrpc\":\"2.0\"}");
    EXPECT_TRUE(co_await eventually([&] { return serverSeen_.text() == "{\"jsonrpc\":\"2.0\"}\n"; }));
    accepted(0)->send("ends with a line feed\n");
    EXPECT_TRUE(co_await eventually([&] { return clientSeen.text() == "ends with a line feed\n\n"; }));

    // A large write arrives in pieces of at most 64 KiB.
    const std::string big(100'000, 'x');
    client->send(big);
    EXPECT_TRUE(co_await eventually([&] { return serverSeen_.text().size() == 18 + big.size() + 1; }));
    {
      std::lock_guard lock(serverSeen_.mutex);
      for (auto size : serverSeen_.pieces) EXPECT_LE(size, UnixSocketConnection::kReadBufferBytes);
      EXPECT_GE(serverSeen_.pieces.size(), 3u);
    }

    // The peer going away closes the server's side, once.
    client->close();
    client->close();
    EXPECT_TRUE(co_await eventually([&] { return serverSeen_.closes == 1; }));
    EXPECT_EQ(clientSeen.closes, 1);
    EXPECT_TRUE(accepted(0)->isClosed());
    client->send("dropped");
  });
  server->stop();
  EXPECT_FALSE(fs::exists(path_));
  server->stop();
}

TEST_F(UnixSocketServerTest, CloseAfterPendingWritesDeliversEverythingFirst) {
  auto server = makeServer(path_);
  server->start();
  Seen clientSeen;
  runCo(io_, [&]() -> Awaitable<void> {
    auto client = UnixSocketConnection::connect(io_.get_executor(), path_);
    client->start(clientSeen.onData(), clientSeen.onClose());
    EXPECT_TRUE(co_await eventually([&] { return acceptedCount() == 1; }));
    auto connection = accepted(0);
    std::string expected;
    for (int i = 0; i < 50; ++i) {
      connection->send("line " + std::to_string(i));
      expected += "line " + std::to_string(i) + "\n";
    }
    connection->closeAfterPendingWrites();
    connection->send("after the close");
    EXPECT_TRUE(co_await eventually([&] { return clientSeen.closes == 1; }));
    EXPECT_EQ(clientSeen.text(), expected);
    EXPECT_EQ(serverSeen_.closes, 1);
  });
}

TEST_F(UnixSocketServerTest, CloseBeforeStartCallsOnCloseAtStart) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto connection = UnixSocketConnection::adopt(io_.get_executor(), fds[0]);
  connection->close();
  EXPECT_TRUE(connection->isClosed());
  Seen seen;
  connection->start(seen.onData(), seen.onClose());
  EXPECT_EQ(seen.closes, 1);
  connection->start(seen.onData(), seen.onClose());  // ignored
  EXPECT_EQ(seen.closes, 1);
  runCo(io_, [&]() -> Awaitable<void> {
    // The other end sees the end of the stream.
    char byte;
    EXPECT_EQ(::read(fds[1], &byte, 1), 0);
    co_return;
  });
  ::close(fds[1]);
}

TEST_F(UnixSocketServerTest, NeverDisplacesAnotherFileOrALiveServer) {
  fs::create_directories(dir_ / "acp");
  fs::permissions(dir_ / "acp", fs::perms::owner_all);
  // A regular file is left alone.
  std::ofstream(path_) << "not a socket";
  auto server = makeServer(path_);
  EXPECT_EQ(errorCode([&] { server->start(); }), EEXIST);
  EXPECT_TRUE(fs::is_regular_file(path_));
  fs::remove(path_);

  // A socket left by a crashed server is replaced.
  {
    const int fd = makeUnixStreamSocket();
    const auto address = makeUnixSocketAddress(path_);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(errorCode([&] { server->start(); }), 0);

  // A live server keeps its socket.
  auto second = makeServer(path_);
  EXPECT_EQ(errorCode([&] { second->start(); }), EADDRINUSE);
  EXPECT_TRUE(server->isListening());
  // The second server's liveness probe was a real connection, queued before this client's.
  runCo(io_, [&]() -> Awaitable<void> {
    auto client = UnixSocketConnection::connect(io_.get_executor(), path_);
    EXPECT_TRUE(co_await eventually([&] { return acceptedCount() == 2; }));
    client->close();
  });

  // Stop and start again, on the same path.
  server->stop();
  EXPECT_EQ(errorCode([&] { server->start(); }), 0);
  runCo(io_, [&]() -> Awaitable<void> {
    auto client = UnixSocketConnection::connect(io_.get_executor(), path_);
    EXPECT_TRUE(co_await eventually([&] { return acceptedCount() == 3; }));
    client->close();
  });
}

TEST_F(UnixSocketServerTest, StopWithoutStartRemovesNothing) {
  fs::create_directories(dir_ / "acp");
  std::ofstream(path_) << "x";
  makeServer(path_)->stop();
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(UnixSocketServerTest, TheSocketDirectoryMustBePrivate) {
  // A symbolic link where the folder should be is refused.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "acp");
  EXPECT_EQ(errorCode([&] { makeServer(path_)->start(); }), ENOTDIR);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "agent.sock"));
  fs::remove(dir_ / "acp");

  // Wider permissions are narrowed.
  fs::create_directories(dir_ / "acp");
  fs::permissions(dir_ / "acp", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  auto server = makeServer(path_);
  server->start();
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "acp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  server->stop();

  // A folder of another user is refused (only root can make one to test with).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ / "acp").c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorCode([&] { makeServer(path_)->start(); }), EACCES);
  }
}

TEST_F(UnixSocketServerTest, PathLengthLimit) {
  // dir_/ + name + "/s" so the whole path has exactly the given length.
  auto pathOfLength = [&](std::size_t length) {
    const std::string base = dir_.string() + "/";
    const std::string name(length - base.size() - 2, 'd');
    return base + name + "/s";
  };
  const auto longest = pathOfLength(103);
  ASSERT_EQ(longest.size(), 103u);
  auto server = makeServer(longest);
  EXPECT_EQ(errorCode([&] { server->start(); }), 0);
  server->stop();
  const auto tooLong = pathOfLength(104);
  EXPECT_EQ(errorCode([&] { makeServer(tooLong)->start(); }), ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(tooLong));
  EXPECT_EQ(errorCode([] { makeUnixSocketAddress(""); }), ENAMETOOLONG);
  EXPECT_EQ(errorCode([&] { UnixSocketConnection::connect(io_.get_executor(), tooLong); }), ENAMETOOLONG);
  EXPECT_EQ(errorCode([&] { UnixSocketConnection::connect(io_.get_executor(), dir_.string() + "/none"); }), ENOENT);
}

// Only a privileged process can reach the socket as another user (the modes bar everyone
// else), so this runs as root: the folder and file are opened up, and a child that has
// become "nobody" connects. It is closed at once and never handed out.
TEST_F(UnixSocketServerTest, PeersOfAnotherUserAreClosedWithoutNotice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = makeServer(path_);
  server->start();
  fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir_ / "acp", fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(path_, fs::perms::all);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    // The server may have closed already: the write then fails instead of raising SIGPIPE,
    // which would end this child by a signal.
    (void)!::send(fd, "hi\n", 3, MSG_NOSIGNAL);
    char byte;
    // The server closes: end of stream (or a reset).
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n <= 0 ? 0 : 92);
  }
  int status = 0;
  runCo(io_, [&]() -> Awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(acceptedCount(), 0u);
  EXPECT_EQ(serverSeen_.text(), "");
}

}  // namespace
}  // namespace mobrel::kit
