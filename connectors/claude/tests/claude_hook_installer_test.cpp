// The hook installer over real files, and the hook script run by /bin/sh with curl against a
// real loopback hook server.
#include "connectors/claude/claude_hook_installer.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace mobrel::connectors::claude {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::JSONValue;
using Installer = ClaudeHookInstaller;

constexpr const char* kEvents[] = {"SessionStart", "UserPromptSubmit", "PermissionRequest", "Notification",
                                   "Stop",         "StopFailure",      "SessionEnd"};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ClaudeHookInstallerTest : public ::testing::Test {
 protected:
  JSONValue settings() const { return JSONValue::parse(readAll(settingsPath())); }
  fs::path settingsPath() const { return home() / "settings.json"; }
  fs::path backupPath() const { return home() / "settings.json.mobrel.bak"; }
  fs::path home() const { return dir.path() / "home" / ".claude"; }
  fs::path hooks() const { return dir.path() / "state"; }
  std::string command() const { return Installer::quotedCommand(Installer::scriptURL(hooks())); }

  mobrel::testing::TempDirectory dir{"claude-hooks"};
};

TEST_F(ClaudeHookInstallerTest, ScriptIsTheExactText) {
  const auto& text = Installer::scriptText();
  EXPECT_EQ(text.size(), 1282u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 10), "#!/bin/sh\n");
  EXPECT_NE(text.find("（脚本版本 2）"), std::string::npos);
  EXPECT_NE(text.find("\n  *'\"PermissionRequest\"'*) TIMEOUT=1800 ;;\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"http://127.0.0.1:$PORT/hooks/claude\" 2>/dev/null) || exit 0\n"), std::string::npos);
  EXPECT_NE(text.find("SECRET_FILE=\"$DIR/agent-secret.curlrc\""), std::string::npos);
  EXPECT_NE(text.find("X-Mobrel-Hook-Secret"), std::string::npos);
}

TEST_F(ClaudeHookInstallerTest, InstallWithoutSettingsMakesOneGroupPerEvent) {
  Installer::install(home(), hooks());
  EXPECT_TRUE(Installer::isInstalled(home(), hooks()));
  EXPECT_FALSE(fs::exists(backupPath()));
  EXPECT_EQ(modeOf(Installer::scriptURL(hooks())), 0755u);
  EXPECT_EQ(readAll(Installer::scriptURL(hooks())), Installer::scriptText());
  EXPECT_EQ(modeOf(settingsPath()), 0600u);  // a new file may come to hold keys
  const auto json = settings();
  for (const char* event : kEvents) {
    const auto* groups = json.lookup({"hooks", event});
    ASSERT_NE(groups, nullptr) << event;
    ASSERT_EQ(groups->arrayValue()->size(), 1u) << event;
    const auto& group = groups->arrayValue()->front();
    EXPECT_EQ(*group["matcher"]->stringValue(), "");
    const auto& handler = group["hooks"]->arrayValue()->front();
    EXPECT_EQ(*handler["type"]->stringValue(), "command");
    EXPECT_EQ(*handler["command"]->stringValue(), command());
    if (std::string_view(event) == "PermissionRequest") {
      EXPECT_EQ(handler["timeout"]->int64Value(), 1810);
    } else {
      EXPECT_EQ(handler["timeout"], nullptr) << event;
    }
  }
}

TEST_F(ClaudeHookInstallerTest, KeepsTheUsersGroupsMembersModeAndFirstBackup) {
  const std::string original =
      R"({"env":{"ANTHROPIC_API_KEY":"sk-secret"},"hooks":{"PermissionRequest":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/mine"}]}],"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"audit"}]}]}})";
  writeAll(settingsPath(), original);
  fs::permissions(settingsPath(), fs::perms(0640));
  Installer::install(home(), hooks());
  EXPECT_EQ(modeOf(settingsPath()), 0640u);
  EXPECT_EQ(readAll(backupPath()), original);
  EXPECT_EQ(modeOf(backupPath()), 0640u);
  auto json = settings();
  EXPECT_EQ(*json.lookup({"env", "ANTHROPIC_API_KEY"})->stringValue(), "sk-secret");
  const auto* permission = json.lookup({"hooks", "PermissionRequest"})->arrayValue();
  ASSERT_EQ(permission->size(), 2u);
  EXPECT_EQ(*(*permission)[0]["matcher"]->stringValue(), "Bash");
  EXPECT_EQ(*(*permission)[1]["hooks"]->element(0)->operator[]("command")->stringValue(), command());
  EXPECT_EQ(json.lookup({"hooks", "PreToolUse"})->arrayValue()->size(), 1u);

  // Again: the same file, and the backup still holds the file from before the first install.
  const auto first = readAll(settingsPath());
  Installer::install(home(), hooks());
  EXPECT_EQ(readAll(settingsPath()), first);
  EXPECT_EQ(readAll(backupPath()), original);

  Installer::uninstall(home(), hooks());
  EXPECT_FALSE(Installer::isInstalled(home(), hooks()));
  EXPECT_FALSE(fs::exists(Installer::scriptURL(hooks())));
  json = settings();
  EXPECT_EQ(json.lookup({"hooks", "PermissionRequest"})->arrayValue()->size(), 1u);
  EXPECT_EQ(json.lookup({"hooks", "SessionStart"}), nullptr);
  EXPECT_NE(json.lookup({"hooks", "PreToolUse"}), nullptr);
  EXPECT_EQ(modeOf(settingsPath()), 0640u);
}

TEST_F(ClaudeHookInstallerTest, MixedGroupKeepsOnlyTheUsersHandler) {
  writeAll(settingsPath(), R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"'/old/mobrel-claude-hook.sh'"},{"type":"command","command":"notify"}]}]}})");
  Installer::install(home(), hooks());
  auto stop = *settings().lookup({"hooks", "Stop"})->arrayValue();
  ASSERT_EQ(stop.size(), 2u);
  ASSERT_EQ(stop[0]["hooks"]->arrayValue()->size(), 1u);
  EXPECT_EQ(*stop[0]["hooks"]->element(0)->operator[]("command")->stringValue(), "notify");
  Installer::uninstall(home(), hooks());
  stop = *settings().lookup({"hooks", "Stop"})->arrayValue();
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(*stop[0]["hooks"]->element(0)->operator[]("command")->stringValue(), "notify");
}

TEST_F(ClaudeHookInstallerTest, UninstallOfOnlyOurEntriesDropsTheHooksMember) {
  writeAll(settingsPath(), R"({"model":"opus"})");
  Installer::install(home(), hooks());
  Installer::uninstall(home(), hooks());
  const auto json = settings();
  EXPECT_EQ(json["hooks"], nullptr);
  EXPECT_EQ(*json["model"]->stringValue(), "opus");
}

TEST_F(ClaudeHookInstallerTest, SettingsThatAreNotAnObjectAreLeftUntouched) {
  struct Case {
    std::string text;
    Installer::Failure::Kind kind;
  };
  const std::vector<Case> cases = {
      {"[1,2]", Installer::Failure::Kind::settingsNotJSONObject},
      {"{\"hooks\": ", Installer::Failure::Kind::settingsNotJSON},
      {"42", Installer::Failure::Kind::settingsNotJSON},
  };
  for (const auto& c : cases) {
    writeAll(settingsPath(), c.text);
    for (bool installing : {true, false}) {
      try {
        installing ? Installer::install(home(), hooks()) : Installer::uninstall(home(), hooks());
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const Installer::Failure& failure) {
        EXPECT_EQ(failure.kind(), c.kind) << c.text;
        if (c.kind == Installer::Failure::Kind::settingsNotJSONObject)
          EXPECT_EQ(failure.what(), settingsPath().string() + " 不是一个 JSON 对象，没敢改它");
      }
      EXPECT_EQ(readAll(settingsPath()), c.text);
    }
    EXPECT_FALSE(Installer::isInstalled(home(), hooks()));
    EXPECT_FALSE(fs::exists(backupPath()));
  }
  // Install wrote the script before it read the settings.
  EXPECT_TRUE(fs::exists(Installer::scriptURL(hooks())));
}

TEST_F(ClaudeHookInstallerTest, UnreadableSettingsAreNotTakenForEmpty) {
  // A settings "file" that cannot be read as one (here a folder) is neither replaced nor
  // taken for empty settings.
  fs::create_directories(settingsPath() / "inside");
  EXPECT_ANY_THROW(Installer::install(home(), hooks()));
  EXPECT_ANY_THROW(Installer::uninstall(home(), hooks()));
  EXPECT_TRUE(fs::is_directory(settingsPath() / "inside"));
  fs::remove_all(settingsPath());
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeAll(settingsPath(), R"({"model":"opus"})");
  fs::permissions(settingsPath(), fs::perms::none);
  EXPECT_ANY_THROW(Installer::install(home(), hooks()));
  fs::permissions(settingsPath(), fs::perms(0600));
  EXPECT_EQ(readAll(settingsPath()), R"({"model":"opus"})");
}

TEST_F(ClaudeHookInstallerTest, QuotesAPathWithASingleQuote) {
  const auto odd = dir.path() / "it's here";
  EXPECT_EQ(Installer::quotedCommand(odd / "x.sh"), "'" + dir.path().string() + "/it'\\''s here/x.sh'");
  Installer::install(home(), odd);
  EXPECT_TRUE(Installer::isInstalled(home(), odd));
  EXPECT_FALSE(Installer::isInstalled(home(), hooks()));
}

TEST_F(ClaudeHookInstallerTest, RefreshIfInstalled) {
  EXPECT_FALSE(Installer::refreshIfInstalled(home(), hooks()));
  EXPECT_FALSE(fs::exists(settingsPath()));

  Installer::install(home(), hooks());
  EXPECT_FALSE(Installer::refreshIfInstalled(home(), hooks()));

  // An older install's time-out.
  auto text = readAll(settingsPath());
  const auto at = text.find("1810");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "600");
  writeAll(settingsPath(), text);
  EXPECT_TRUE(Installer::refreshIfInstalled(home(), hooks()));
  EXPECT_EQ(settings().lookup({"hooks", "PermissionRequest"})->element(0)->lookup({"hooks"})->element(0)->operator[]("timeout")->int64Value(),
            1810);

  // A script edited by hand.
  writeAll(Installer::scriptURL(hooks()), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(Installer::refreshIfInstalled(home(), hooks()));
  EXPECT_TRUE(Installer::scriptIsCurrent(hooks()));

  // Entries missing for one event are restored.
  auto json = settings();
  json.mutableObject()->at("hooks").mutableObject()->erase("Stop");
  writeAll(settingsPath(), json.jsonText());
  EXPECT_FALSE(Installer::isInstalled(home(), hooks()));
  EXPECT_TRUE(Installer::refreshIfInstalled(home(), hooks()));
  EXPECT_TRUE(Installer::isInstalled(home(), hooks()));

  // All removed by the user: not put back.
  writeAll(settingsPath(), R"({"hooks":{}})");
  EXPECT_FALSE(Installer::refreshIfInstalled(home(), hooks()));
  EXPECT_EQ(readAll(settingsPath()), R"({"hooks":{}})");
}

// ---- the script itself ----

struct ScriptRun {
  int status = -1;
  std::string output;
};

ScriptRun runScript(const fs::path& script, const std::string& payload) {
  static std::atomic<int> counter{0};
  const auto input = script.parent_path() / ("payload-" + std::to_string(++counter) + ".json");
  writeAll(input, payload);
  const std::string command = "/bin/sh '" + script.string() + "' < '" + input.string() + "'";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  run.status = ::pclose(pipe);
  return run;
}

TEST_F(ClaudeHookInstallerTest, ScriptWithTheAgentStoppedIsSilent) {
  Installer::install(home(), hooks());
  auto run = runScript(Installer::scriptURL(hooks()), R"({"hook_event_name":"Stop"})");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  EXPECT_EQ(run.output, "");
  // A stale port file of a crashed agent: curl finds no listener and the script stays silent.
  writeAll(hooks() / "agent.json", R"({"port":1})");
  run = runScript(Installer::scriptURL(hooks()), R"({"hook_event_name":"Stop"})");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  EXPECT_EQ(run.output, "");
}

TEST_F(ClaudeHookInstallerTest, ScriptForwardsWithTheSecretAndPrintsTheReply) {
  if (::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Installer::install(home(), hooks());
  boost::asio::io_context io;
  struct Seen {
    std::mutex mutex;
    std::vector<kit::LocalHookServer::Request> requests;
  };
  auto seen = std::make_shared<Seen>();
  auto server = kit::LocalHookServer::create(
      io.get_executor(),
      {.supportDirectory = hooks(),
       .portFileName = std::string(kit::LocalHookServer::defaultPortFileName),
       .sharedSecret = kit::LocalHookServer::SharedSecret{},
       .errorResponder = [](int status, const std::string& message) { return kit::LocalHookServer::Response::text(status, message); },
       .handler = [seen](kit::LocalHookServer::Request request) -> kit::Awaitable<kit::LocalHookServer::Reply> {
         const bool permission = request.body.find("PermissionRequest") != std::string::npos;
         {
           std::lock_guard lock(seen->mutex);
           seen->requests.push_back(request);
         }
         if (!permission) co_return kit::LocalHookServer::Reply::now(kit::LocalHookServer::Response::noContent());
         co_return kit::LocalHookServer::Reply::now(kit::LocalHookServer::Response::json(R"({"ok":true})"));
       }});
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await server->start();
    EXPECT_EQ(modeOf(hooks() / "agent-secret.curlrc"), 0600u);
    auto script = Installer::scriptURL(hooks());
    auto stop = std::async(std::launch::async, [script] { return runScript(script, R"({"hook_event_name":"Stop","session_id":"s"})"); });
    auto permission = std::async(std::launch::async, [script] {
      return runScript(script, R"({"hook_event_name":"PermissionRequest","session_id":"s"})");
    });
    co_await mobrel::testing::eventually([&] {
      return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
             permission.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    const auto stopRun = stop.get();
    const auto permissionRun = permission.get();
    EXPECT_EQ(stopRun.output, "");
    EXPECT_EQ(WEXITSTATUS(stopRun.status), 0);
    EXPECT_EQ(permissionRun.output, R"({"ok":true})");
    EXPECT_EQ(WEXITSTATUS(permissionRun.status), 0);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->requests.size(), 2u);
      for (const auto& request : seen->requests) {
        EXPECT_EQ(request.path, "/hooks/claude");
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("x-mobrel-hook-secret"), server->activeSecret());
      }
    }
    // A wrong secret is refused by the server (403), and the script prints nothing.
    writeAll(hooks() / "agent-secret.curlrc", "header = \"X-Mobrel-Hook-Secret: wrong\"\n");
    auto refused = std::async(std::launch::async, [script] {
      return runScript(script, R"({"hook_event_name":"PermissionRequest","session_id":"s"})");
    });
    co_await mobrel::testing::eventually([&] { return refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto refusedRun = refused.get();
    EXPECT_EQ(refusedRun.output, "");
    EXPECT_EQ(WEXITSTATUS(refusedRun.status), 0);
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->requests.size(), 2u);
    }
    server->stop();
  }, {.threads = 2});
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude
