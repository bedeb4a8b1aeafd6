#include "connectors/deepseek-harness/dsh_web_locator.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

class FakeListing final : public DshProcessListing {
 public:
  std::vector<DshProcessInfo> list;
  std::map<std::int32_t, std::vector<int>> ports;
  std::vector<DshProcessInfo> processes() const override { return list; }
  std::vector<int> listeningPorts(std::int32_t pid) const override {
    const auto it = ports.find(pid);
    return it == ports.end() ? std::vector<int>{} : it->second;
  }
};

TEST(DshWebLocatorTest, FindsInstancesInPreferenceOrder) {
  const std::map<std::string, std::string> env{{"DSH_HOME", "/h/.dsh"}};
  FakeListing listing;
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
  const auto processes = listing.processes();
  const auto self = std::find_if(processes.begin(), processes.end(),
                                 [](const DshProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, processes.end());
  EXPECT_FALSE(self->arguments.empty());
  EXPECT_TRUE(self->environment.contains("PATH") || self->environment.contains("HOME"));
  const auto ports = listing.listeningPorts(::getpid());
  EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end());
  ::close(fd);
  const auto after = listing.listeningPorts(::getpid());
  EXPECT_EQ(std::find(after.begin(), after.end(), port), after.end());

  // Processes of another user are never listed.
  const SystemDshProcessListing other("/proc", ::getuid() + 12345);
  for (const auto& p : other.processes()) EXPECT_NE(p.pid, ::getpid());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
