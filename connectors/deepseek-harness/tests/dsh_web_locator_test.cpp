#include "connectors/deepseek-harness/dsh_web_locator.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

TEST(DshWebLocatorTest, WebHostCommands) {
  const std::vector<Args> hosts = {
      {"node", "/usr/lib/node_modules/@deepseek-ai/dsh/lib/bin.js", "web"},
      {"/opt/bin/dsh", "--profile", "web"},
      {"dsh", "--profile=web"},
      {"dsh", "--verbose", "web"},
      {"node", "/Apps/x/@deepseek-ai/dsh-desktop-host/lib/index.js", "--profile", "acp"},
  };
  const std::vector<Args> others = {
      {"dsh", "--profile", "acp"},
      {"dsh"},
      {"dsh", "--port", "3000", "web"},
      {"npx", "@deepseek-ai/dsh", "web"},
      {"node", "server.js", "web"},
  };
  for (const auto& args : hosts) EXPECT_TRUE(DshWebLocator::isWebHostCommand(args)) << args[1];
  for (const auto& args : others) EXPECT_FALSE(DshWebLocator::isWebHostCommand(args)) << args.back();
  EXPECT_TRUE(DshWebLocator::isDesktopHostCommand(hosts[4]));
  EXPECT_FALSE(DshWebLocator::isDesktopHostCommand(hosts[0]));
}

TEST(DshWebLocatorTest, HomesMatchThroughTrailingSlashesAndLinks) {
  testing::TempDirectory dir("dsh-home");
  fs::create_directories(dir.path() / "real" / ".dsh");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  const std::map<std::string, std::string> env{{"DSH_HOME", ""}, {"HOME", (dir.path() / "real").string()}};
  EXPECT_TRUE(DshWebLocator::homeMatches(env, dir.path() / "real" / ".dsh"));
  EXPECT_TRUE(DshWebLocator::homeMatches(env, (dir.path() / "real" / ".dsh").string() + "/"));
  EXPECT_TRUE(DshWebLocator::homeMatches(env, dir.path() / "link" / ".dsh"));
  EXPECT_FALSE(DshWebLocator::homeMatches(env, dir.path() / "real"));
  EXPECT_TRUE(DshWebLocator::homeMatches({{"DSH_HOME", (dir.path() / "real").string()}}, dir.path() / "link"));
}

TEST(DshWebLocatorTest, FindsInstancesInPreferenceOrder) {
  const std::map<std::string, std::string> env{{"DSH_HOME", "/h/.dsh"}};
  testsupport::FakeDshListing listing;
  listing.list = {{1500, {"dsh", "web"}, env},
                  {1200, {"node", "/x/@deepseek-ai/dsh-desktop-host/lib/index.js"}, env},
                  {900, {"dsh", "web"}, env},
                  {800, {"dsh", "web"}, {{"DSH_HOME", "/other"}}},
                  {700, {"dsh", "web"}, env},
                  {600, {"vim"}, env}};
  listing.ports = {{1500, {4001}}, {1200, {4002, 4003}}, {900, {4000}}, {800, {5000}}};
  const auto found = DshWebLocator::findInstances("/h/.dsh", listing);
  ASSERT_EQ(found.size(), 3u);  // 700 listens nowhere, 800 serves another home
  EXPECT_EQ(found[0], (DshWebInstance{1200, {4002, 4003}, true}));
  EXPECT_EQ(found[1].pid, 900);
  EXPECT_EQ(found[2].pid, 1500);
  EXPECT_EQ(std::count(listing.environmentsRead.begin(), listing.environmentsRead.end(), 600), 0)
      << "vim's environment was read";
}

TEST(DshWebLocatorTest, ProcTablesGiveLoopbackListenersOnly) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0\n"
      "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1 0\n"
      "   2: 0A00A8C0:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 13 1 0\n"
      "   3: 0100007F:1F93 0100007F:D000 01 00000000:00000000 00:00000000 00000000  1000        0 14 1 0\n"
      "   4: 0100007F:1F94 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 99 1 0\n";
  EXPECT_EQ(SystemDshProcessListing::listeningPortsInTable(v4, {11, 12, 13, 14}), (std::vector<int>{8080, 8081}));
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 21 1 0\n"
      "   1: 00000000000000000000000001000000:1F95 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 22 1 0\n"
      "   2: 0000000000000000FFFF00000100007F:1F96 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 23 1 0\n"
      "   3: 000080FE00000000FF005452CAFE0000:1F97 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 24 1 0\n";
  EXPECT_EQ(SystemDshProcessListing::listeningPortsInTable(v6, {21, 22, 23, 24}), (std::vector<int>{8080, 8085, 8086}));
}

// A /proc of files: each process a folder with its cmdline and environ (NUL-separated), the
// web host's listening socket as an fd link and a row of net/tcp.
class FakeProc {
 public:
  FakeProc() : dir_("dsh-proc") {}
  const fs::path& root() const { return dir_.path(); }
  void process(std::int32_t pid, const Args& arguments, const std::vector<std::string>& environment) {
    const auto folder = root() / std::to_string(pid);
    std::string cmdline, environ;
    for (const auto& argument : arguments) cmdline += argument + '\0';
    for (const auto& entry : environment) environ += entry + '\0';
    testsupport::writeFile(folder / "cmdline", cmdline);
    testsupport::writeFile(folder / "environ", environ);
    fs::create_directories(folder / "fd");
  }
  void listensOnLoopback(std::int32_t pid, int port, std::uint64_t inode) {
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", root() / std::to_string(pid) / "fd" / "3");
    char row[256];
    std::snprintf(row, sizeof row,
                  "   0: 0100007F:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 %llu 1 0\n",
                  port, static_cast<unsigned long long>(inode));
    testsupport::writeFile(root() / "net" / "tcp",
                           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
                               std::string(row));
  }

 private:
  testing::TempDirectory dir_;
};

// Which processes' environ files were opened while `run` ran (inotify on each process folder).
template <typename Run>
std::set<std::int32_t> environmentsOpenedDuring(const fs::path& root, Run&& run) {
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watcher, 0);
  std::map<int, std::int32_t> pidOfWatch;
  for (const auto& entry : fs::directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    if (name == "net") continue;
    const int watch = ::inotify_add_watch(watcher, entry.path().c_str(), IN_OPEN);
    EXPECT_GE(watch, 0) << entry.path();
    pidOfWatch[watch] = std::stoi(name);
  }
  run();
  std::set<std::int32_t> opened;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const auto n = ::read(watcher, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name) == "environ") opened.insert(pidOfWatch[event->wd]);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watcher);
  return opened;
}

// With many other processes of the user (shells, editors, a Node server whose last argument is
// "web"), finding the web host reads the environment of the processes whose command line can be
// one and of no other: the cost of a poll does not grow with what else runs.
TEST(DshWebLocatorTest, ReadsTheEnvironmentOfWebHostCommandsOnly) {
  FakeProc proc;
  const std::string home = "/h/.dsh";
  const std::vector<std::string> bulky(20, "FILLER=" + std::string(512, 'x'));
  auto withHome = [&](std::vector<std::string> environment, const std::string& dshHome) {
    environment.push_back("DSH_HOME=" + dshHome);
    return environment;
  };
  const std::vector<Args> others = {{"/bin/bash"}, {"vim", "notes.md"}, {"node", "server.js", "web"},
                                    {"dsh", "--profile", "acp"}, {"npx", "@deepseek-ai/dsh", "web"}};
  constexpr int kOthers = 600;
  for (int i = 0; i < kOthers; ++i) proc.process(1000 + i, others[i % others.size()], withHome(bulky, home));
  proc.process(4000, {"/usr/bin/node", "/x/node_modules/@deepseek-ai/dsh/lib/bin.js", "web"}, withHome(bulky, home));
  proc.process(4001, {"/opt/bin/dsh", "--profile", "web"}, withHome(bulky, "/elsewhere/.dsh"));
  proc.listensOnLoopback(4000, 4100, 900001);
  const SystemDshProcessListing listing(proc.root(), ::getuid());

  std::vector<DshWebInstance> found;
  const auto opened = environmentsOpenedDuring(proc.root(), [&] { found = DshWebLocator::findInstances(home, listing); });
  EXPECT_EQ(found, (std::vector<DshWebInstance>{{4000, {4100}, false}}));
  EXPECT_EQ(opened, (std::set<std::int32_t>{4000, 4001})) << opened.size() << " environments read";
}

// The home variables are read from an environment of any size a piece at a time: found at its
// end, the last of a repeated name counts, an empty entry ends it, a value too long for a path
// makes the process no candidate, and an unreadable environment names none.
TEST(DshWebLocatorTest, HomeVariablesComeFromAnEnvironmentOfAnySize) {
  using Variables = std::map<std::string, std::string>;
  const std::string padding(3 << 20, 'p');  // 3 MiB in one variable, more than any read
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::optional<Variables> expected;
  };
  const std::string tooLong(SystemDshProcessListing::kMaxHomeVariableBytes + 1, 'h');
  const std::vector<Case> cases = {
      {"both, after a huge variable", {"PAD=" + padding, "HOME=/u", "DSH_HOME=/u/d"}, Variables{{"HOME", "/u"}, {"DSH_HOME", "/u/d"}}},
      {"names that only begin alike", {"HOMEDIR=/x", "XDSH_HOME=/y", "DSH_HOMES=/z", "HOM"}, Variables{}},
      {"the last one counts", {"HOME=/a", "HOME=/b"}, Variables{{"HOME", "/b"}}},
      {"an empty entry ends it", {"HOME=/a", "", "DSH_HOME=/late"}, Variables{{"HOME", "/a"}}},
      {"an empty value", {"DSH_HOME="}, Variables{{"DSH_HOME", ""}}},
      {"a home too long for a path", {"HOME=" + tooLong}, std::nullopt},
      {"a long other variable is no matter", {"PATH=" + tooLong, "HOME=/c"}, Variables{{"HOME", "/c"}}},
  };
  FakeProc proc;
  for (std::size_t i = 0; i < cases.size(); ++i) proc.process(static_cast<std::int32_t>(100 + i), {"dsh", "web"}, cases[i].environment);
  const SystemDshProcessListing listing(proc.root(), ::getuid());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(listing.homeVariables(static_cast<std::int32_t>(100 + i)), cases[i].expected) << cases[i].name;
  }
  // A last entry without its NUL still counts (the literal's own NUL left out), also one that
  // ends the file past the first piece read.
  const std::string unterminated("A=1\0HOME=/end", 13);
  ASSERT_NE(unterminated.back(), '\0');
  testsupport::writeFile(proc.root() / "100" / "environ", unterminated);
  EXPECT_EQ(listing.homeVariables(100), (Variables{{"HOME", "/end"}}));
  testsupport::writeFile(proc.root() / "100" / "environ", "PATH=" + std::string(20 * 1024, 'p') + '\0' + "DSH_HOME=/far");
  EXPECT_EQ(listing.homeVariables(100), (Variables{{"DSH_HOME", "/far"}}));
  EXPECT_EQ(listing.homeVariables(999), Variables{}) << "no such process";
}

// A command line too long for a web host's is not read to its end, and is no candidate.
TEST(DshWebLocatorTest, AnOverlongCommandLineIsNoCandidate) {
  FakeProc proc;
  proc.process(200, {"dsh", "web", std::string(SystemDshProcessListing::kMaxCommandLineBytes, 'a')}, {"DSH_HOME=/h/.dsh"});
  proc.process(201, {"dsh", "web"}, {"DSH_HOME=/h/.dsh"});
  std::vector<std::int32_t> seen;
  SystemDshProcessListing(proc.root(), ::getuid()).forEachProcess([&](std::int32_t pid, const std::vector<std::string>&) {
    seen.push_back(pid);
  });
  EXPECT_EQ(seen, std::vector<std::int32_t>{201});
}

TEST(DshWebLocatorTest, TheSystemListingSeesThisProcessAndItsListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  const SystemDshProcessListing listing;
  std::vector<std::string> ownArguments;
  listing.forEachProcess([&](std::int32_t pid, const std::vector<std::string>& arguments) {
    if (pid == ::getpid()) ownArguments = arguments;
  });
  EXPECT_FALSE(ownArguments.empty());
  const auto variables = listing.homeVariables(::getpid());
  ASSERT_TRUE(variables.has_value());
  if (const char* home = std::getenv("HOME")) EXPECT_EQ(variables->at("HOME"), home);
  EXPECT_FALSE(variables->contains("PATH")) << "only the variables that name a home are read";
  const auto ports = listing.listeningPorts(::getpid());
  EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end());
  ::close(fd);
  const auto after = listing.listeningPorts(::getpid());
  EXPECT_EQ(std::find(after.begin(), after.end(), port), after.end());

  // Processes of another user are never listed.
  const SystemDshProcessListing other("/proc", ::getuid() + 12345);
  other.forEachProcess([](std::int32_t pid, const std::vector<std::string>&) { EXPECT_NE(pid, ::getpid()); });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
