// The agent's own state files as a user's machine can leave them: a configuration folder on a
// file system that is full, a keychain file that is damaged, folders made under umask 000 or
// opened to other users. Each case runs the real mobrel-agent against the test relay and
// phone; what it says is one true line, and what was saved before stays.
//
// A full disk is a small tmpfs mounted over the configuration folder in a mount namespace of
// its own (unshare -m), held open by a sleeping process so that several runs of the agent
// (entered with nsenter) see the same files; the test reaches them through the holder's
// /proc/<pid>/root.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StateFilesRoadTest : public RoadTest {
 protected:
  void TearDown() override {
    if (holder) {
      holder->signal(SIGKILL);
      auto child = holder;
      (void)onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
      holder.reset();
    }
    RoadTest::TearDown();
  }

  static bool mountNamespaces() { return std::system("unshare -m true >/dev/null 2>&1") == 0; }
  // A 512 KiB tmpfs over the configuration folder, in a mount namespace the holder keeps.
  void mountSmallConfigFolder() {
    holder = kit::spawnProcess(
        io.get_executor(),
        kit::SpawnOptions{.executable = "/usr/bin/unshare",
                          .arguments = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                        "/bin/mount -t tmpfs -o size=512k,mode=0700 tmpfs \"$0\" && exec /bin/sleep 600",
                                        config.string()},
                          .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null, kit::Stdio::null}});
    besideTheAgent.insert(holder->pid());
    const std::string mounted = " " + config.string() + " tmpfs ";
    ASSERT_TRUE(eventually([&] {
      return contentsOf("/proc/" + std::to_string(holder->pid()) + "/mounts").find(mounted) != std::string::npos;
    })) << "the tmpfs was not mounted";
  }
  // `path` as the holder's namespace sees it.
  fs::path inside(const fs::path& path) const {
    return fs::path("/proc/" + std::to_string(holder->pid()) + "/root") / path.relative_path();
  }
  // The fixture's pairing, written where the agent in the namespace reads it.
  void seedInside() {
    const auto outside = config;
    config = inside(outside);
    seedAgentCredentials();
    config = outside;
  }
  void fillTheDisk() {
    const auto filler = inside(config / "filler");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int code = errno;
    ::close(fd);
    ASSERT_EQ(code, ENOSPC) << std::strerror(code);
  }
  void freeTheDisk() { fs::remove(inside(config / "filler")); }
  // mobrel-agent with these arguments in the namespace (under a terminal for `pair`).
  void startInside(const std::vector<std::string>& arguments, bool underTerminal = false) {
    std::vector<std::string> line{"-t", std::to_string(holder->pid()), "-m", "--"};
    if (underTerminal) {
      std::string command = "'" + std::string(MOBREL_AGENT_EXECUTABLE) + "'";
      for (const auto& argument : arguments) command += " '" + argument + "'";
      line.insert(line.end(), {"/usr/bin/script", "-qefc", command, "/dev/null"});
    } else {
      line.push_back(MOBREL_AGENT_EXECUTABLE);
      line.insert(line.end(), arguments.begin(), arguments.end());
    }
    spawnAgent("/usr/bin/nsenter", std::move(line));
  }
  std::vector<std::string> agentLines() const { return linesWith(agentLog(), "mobrel-agent: "); }
  void clearAgentLog() {
    std::lock_guard lock(*agentOutputMutex);
    agentOutput->clear();
  }
  const protocol::ConnectorInfo* codexEntry() const {
    if (!view.snapshot || view.snapshot->agents.empty()) return nullptr;
    for (const auto& info : view.snapshot->agents.front().connectors) {
      if (info.kind == protocol::ConnectorKind::codex && !info.connectorId) return &info;
    }
    return nullptr;
  }

  std::shared_ptr<kit::ChildProcess> holder;
};

// The phone switches Codex off while the settings file cannot be written: the answer is a
// failure that says why, Codex stays on (on the phone, in the agent, in the file), and after a
// restart it is still on.
TEST_F(StateFilesRoadTest, APhonesSwitchTheSettingsFileCannotTakeIsAnsweredFailedAndNotMade) {
  if (!mountNamespaces()) GTEST_SKIP() << "no mount namespace may be made here";
  mountSmallConfigFolder();
  seedInside();
  claimAsPhone(newPairLink());
  startInside({});
  waitUntil([&] { return codexEntry() && codexEntry()->enabled; }, "Codex on in the agent's snapshot");
  const auto settings = inside(config / "mobrel" / "defaults.json");
  const std::string before = contentsOf(settings);
  fillTheDisk();

  protocol::CommandSetConnectorEnabled off{.connector = protocol::ConnectorKind::codex, .enabled = false};
  const auto& result = resultOf(send(phone->command(off)));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.value_or("").find("No space left on device"), std::string::npos) << result.error.value_or("");
  EXPECT_NE(result.error.value_or("").find(std::string(core::AgentHost::settingsNotSavedPrefix)), std::string::npos)
      << result.error.value_or("");
  EXPECT_EQ(contentsOf(settings), before);
  EXPECT_TRUE(codexEntry() && codexEntry()->enabled) << "the phone was shown a switch that was not saved";

  // The agent still holds Codex on: the next switch, once there is room, is answered from there.
  freeTheDisk();
  stopAgent();
  const auto upgrades = relay->upgradeCount();
  view.snapshot.reset();
  startInside({});
  waitUntil([&] { return relay->upgradeCount() > upgrades && codexEntry(); }, "the restarted agent's snapshot");
  EXPECT_TRUE(codexEntry()->enabled) << "after a restart Codex is not as it was";
  stopAgent();
}

// `pair` on a full disk after the registration was saved: the phone claims, the group key
// cannot be saved, and the command says so and exits 1, the pairing withdrawn at the relay
// so that the phone does not keep a pairing this computer lost. What was saved stays.
TEST_F(StateFilesRoadTest, APairingWhoseGroupKeyCannotBeSavedIsNotReportedPairedAndIsWithdrawn) {
  if (!mountNamespaces()) GTEST_SKIP() << "no mount namespace may be made here";
  mountSmallConfigFolder();
  platform::FileUserDefaults(inside(config / "mobrel" / "defaults.json"))
      .set("relayURL", boost::json::value(relay->baseURL()));
  startInside({"pair"}, true);
  const std::string link = waitForPairingLink();
  ASSERT_FALSE(link.empty()) << agentLog();
  const auto keychain = inside(config / "mobrel" / "keychain.json");
  const std::string registered = contentsOf(keychain);
  ASSERT_FALSE(registered.empty());
  fillTheDisk();
  claimAsPhone(link);
  const auto status = waitForCommandEnd();
  EXPECT_EQ(status, (kit::ExitStatus{.kind = kit::ExitStatus::Kind::exited, .value = 1})) << agentLog();
  const auto lines = agentLines();
  ASSERT_EQ(lines.size(), 1u) << agentLog();
  EXPECT_TRUE(lines[0].starts_with("mobrel-agent: not paired: the phone claimed the link, but the group key could not "
                                   "be saved ("))
      << lines[0];
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the pairing was withdrawn at the relay"), std::string::npos) << lines[0];
  EXPECT_EQ(agentLog().find("paired; group key fingerprint"), std::string::npos) << agentLog();
  const auto parsed = phone::PairingLink::parse(link);
  ASSERT_TRUE(parsed.agent);
  EXPECT_TRUE(relay->isRevoked(*parsed.agent)) << "the relay still holds a pairing this computer lost";
  EXPECT_EQ(contentsOf(keychain), registered) << "what was saved before was changed";
}

// `unpair` and `relay-url <other>` on a full disk: exit 1, one line that says what did not
// happen, the relay not told, and the keychain and settings files as they were.
TEST_F(StateFilesRoadTest, UnpairAndANewRelayAddressOnAFullDiskSayWhatDidNotHappen) {
  if (!mountNamespaces()) GTEST_SKIP() << "no mount namespace may be made here";
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  mountSmallConfigFolder();
  seedInside();
  claimAsPhone(newPairLink());
  // One run first, so that nothing is written at the start of the cases but what they change.
  startInside({"relay-url"});
  ASSERT_TRUE(waitForCommandEnd().succeeded()) << agentLog();
  const auto keychain = inside(config / "mobrel" / "keychain.json");
  const auto settings = inside(config / "mobrel" / "defaults.json");
  const std::string credentials = contentsOf(keychain);
  const std::string address = contentsOf(settings);
  fillTheDisk();
  const std::string other = "http://127.0.0.1:" + std::to_string(freePort());
  for (const auto& [arguments, line] :
       {Case{{"unpair"}, "mobrel-agent: not unpaired: the stored credentials could not be removed: "},
        Case{{"relay-url", other}, "mobrel-agent: relay address not changed: the relay address could not be saved: "}}) {
    SCOPED_TRACE(arguments.front());
    clearAgentLog();
    startInside(arguments);
    const auto status = waitForCommandEnd();
    EXPECT_EQ(status, (kit::ExitStatus{.kind = kit::ExitStatus::Kind::exited, .value = 1})) << agentLog();
    const auto lines = agentLines();
    ASSERT_EQ(lines.size(), 1u) << agentLog();
    EXPECT_TRUE(lines[0].starts_with(line)) << lines[0];
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("stays"), std::string::npos) << lines[0];
    EXPECT_FALSE(relay->isRevoked(registration.agentId)) << "the relay was told of a change that was not made";
    EXPECT_EQ(contentsOf(keychain), credentials);
    EXPECT_EQ(contentsOf(settings), address);
  }
  // Still paired at the first relay, with room again.
  freeTheDisk();
  clearAgentLog();
  startInside({"relay-url"});
  ASSERT_TRUE(waitForCommandEnd().succeeded()) << agentLog();
  EXPECT_NE(agentLog().find(relay->baseURL() + " (in use by this computer's pairing"), std::string::npos) << agentLog();
}

// A damaged keychain file (empty, garbage, cut in half) is named with where its bytes went;
// they are kept beside it, and `pair` pairs this computer anew.
TEST_F(StateFilesRoadTest, ADamagedKeychainFileIsNamedKeptAndPairPairsAnew) {
  seedAgentCredentials();
  const auto keychain = config / "mobrel" / "keychain.json";
  const std::string whole = contentsOf(keychain);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty", ""}, {"garbage", "\x7f\x45LF garbage"}, {"cut in half", whole.substr(0, whole.size() / 2)}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, bytes] = cases[i];
    SCOPED_TRACE(name);
    clearAgentLog();
    std::ofstream(keychain, std::ios::binary | std::ios::trunc) << bytes;
    const std::string link = startPairingUnderTerminal();
    ASSERT_FALSE(link.empty()) << agentLog();
    const auto parsed = phone::PairingLink::parse(link);
    EXPECT_TRUE(parsed.agent && parsed.pk) << "a new group was not offered";
    claimAsPhone(link);
    waitForAgentExit();
    const fs::path aside =
        keychain.string() + (i == 0 ? std::string(".damaged") : ".damaged." + std::to_string(i + 1));
    EXPECT_EQ(contentsOf(aside), bytes) << "the damaged bytes were not kept";
    const auto lines = agentLines();
    ASSERT_EQ(lines.size(), 2u) << agentLog();
    EXPECT_TRUE(lines[0].starts_with("mobrel-agent: the keychain file " + keychain.string() + " was damaged"))
        << lines[0];
    EXPECT_NE(lines[0].find("its bytes are kept in " + aside.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("`mobrel-agent pair` pairs it anew"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("钥匙串"), std::string::npos) << "a keychain access to allow is no Linux thing";
    EXPECT_TRUE(lines[1].starts_with("mobrel-agent: paired; group key fingerprint ")) << lines[1];
    const auto load =
        core::KeychainCredentialStore(std::make_shared<platform::FileSecretStore>(keychain)).load();
    ASSERT_TRUE(load.credentials());
    EXPECT_EQ(load.credentials()->agentId, *parsed.agent);
    EXPECT_TRUE(load.credentials()->groupKey());
  }
}

// Under umask 000 no folder the agent makes can be written by anyone else.
TEST_F(StateFilesRoadTest, UnderUmaskZeroNoFolderTheAgentMakesIsWritableByOthers) {
  withoutCodex = true;
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  spawnAgent("/bin/sh", {"-c", "umask 000 && exec \"$0\"", MOBREL_AGENT_EXECUTABLE});
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  ASSERT_TRUE(eventually([&] { return fs::exists(home / ".mobrel" / "run"); })) << "no ACP socket folder was made";
  stopAgent();
  std::vector<std::string> open;
  for (const auto& top : {home, config, data}) {
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) open.push_back(it->path().string());
    }
  }
  EXPECT_TRUE(open.empty()) << "writable by others: " << ::testing::PrintToString(open);
  struct stat info {};
  ASSERT_EQ(::stat((home / ".mobrel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A ~/.mobrel that others can write is narrowed and named; a folder in it that another user
// owns is refused, named, and the start goes no further.
TEST_F(StateFilesRoadTest, AnOpenOrForeignFolderOfTheAgentsIsMendedOrRefusedAndNamed) {
  expectRelayTraffic = false;
  const auto dotMobrel = home / ".mobrel";
  fs::create_directories(dotMobrel);
  ASSERT_EQ(::chmod(dotMobrel.c_str(), 0777), 0);
  startAgent({"relay-url"});
  ASSERT_TRUE(waitForCommandEnd().succeeded()) << agentLog();
  EXPECT_NE(agentLog().find("mobrel-agent: " + dotMobrel.string() + " was writable by every user (mode 0777); it is now "
                            "0700"),
            std::string::npos)
      << agentLog();
  struct stat info {};
  ASSERT_EQ(::stat(dotMobrel.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user's needs root to make";
  fs::create_directories(dotMobrel / "run");
  ASSERT_EQ(::chown((dotMobrel / "run").c_str(), 65534, 65534), 0);
  clearAgentLog();
  startAgent({"relay-url"});
  const auto status = waitForCommandEnd();
  EXPECT_EQ(status, (kit::ExitStatus{.kind = kit::ExitStatus::Kind::exited, .value = 1})) << agentLog();
  const auto lines = agentLines();
  ASSERT_EQ(lines.size(), 1u) << agentLog();
  EXPECT_TRUE(lines[0].starts_with("mobrel-agent: cannot start: the folder " + (dotMobrel / "run").string() +
                                   " belongs to "))
      << lines[0];
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
