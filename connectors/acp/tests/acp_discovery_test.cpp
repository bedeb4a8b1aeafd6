// Discovery over a real manifest folder: which files count, in which order, the problems and
// their reasons, the built-in table's rows that a resolver finds, and the trust rules for the
// folder, the manifests and the table's executables.
#include "connectors/acp/acp_discovery.hpp"

#include "testing/connector_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs AcpDiscovery::discover against a fresh temporary directory holding an agents folder for
// manifests and a bin folder for stub programs. A test writes its files first and fills
// resolvable, then calls discover(), which passes in the folder, the given table rows and a
// resolver backed by that map, so no lookup depends on what the machine has installed. ids() and
// reasons() flatten the result so that content and order are checked together. The later tests
// need no fixture and check the table, a row's website and the manifest encoding directly.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode is set explicitly because create_directories leaves it to the umask, and a folder
    // others can write to makes discovery refuse every manifest in it.
    folder = dir.path() / "agents";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    bin = dir.path() / "bin";
    fs::create_directories(bin);
  }

  fs::path write(const std::string& file, const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const auto path = folder / file;
    // The stream is a temporary, so the content is flushed and the file closed at the end of this
    // statement, before the permissions change.
    std::ofstream(path) << content;
    fs::permissions(path, perms);
    return path;
  }

  // An executable file under bin (or at `path`), owner-only writable.
  std::string executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  AcpDiscoveryResult discover(const std::vector<AcpRegistryEntry>& registry = {}) {
    // Names are matched as whole strings, slashes included, so "bin/agent" needs its own key. The
    // map is read during the call, so fill it beforehand.
    auto resolve = [this](const std::string& name) -> std::optional<std::string> {
      lookups.push_back(name);
      auto found = resolvable.find(name);
      if (found == resolvable.end()) return std::nullopt;
      return found->second;
    };
    return AcpDiscovery::discover(folder, registry, resolve, AcpDiscovery::FileManager::standard());
  }

  static std::vector<std::string> reasons(const AcpDiscoveryResult& result) {
    std::vector<std::string> out;
    // Only the file name is kept, since the temporary directory in front of it is not a fixed text
    // to compare with.
    for (const auto& p : result.problems) out.push_back(fs::path(p.file).filename().string() + ": " + p.reason);
    return out;
  }

  static std::vector<std::string> ids(const AcpDiscoveryResult& result) {
    std::vector<std::string> out;
    for (const auto& a : result.agents) out.push_back(a.id);
    return out;
  }

  static AcpRegistryEntry row(std::string id, std::string name, std::vector<std::string> binaries,
                              std::optional<std::string> npm = std::nullopt) {
    // Each row asks to be enabled by default, so a false defaultEnabled in a result was set by
    // discovery and not copied from here.
    return AcpRegistryEntry(std::move(id), std::move(name), std::move(binaries), {"acp"}, true, std::move(npm),
                            "https://example.com");
  }

  mobrel::testing::TempDirectory dir{"acp-discovery"};
  fs::path folder, bin;
  std::map<std::string, std::string> resolvable;
  // Grows with each lookup and is not cleared between discover() calls in one test.
  std::vector<std::string> lookups;
};

TEST_F(DiscoveryTest, OnlyJsonFilesAreReadInFileNameOrder) {
  // "{}" parses but has no id or name, so it gets the same reason as text that is not JSON. The
  // files are written b before a, so the expected order can't come from creation order.
  write("b.json", "{}");
  write("a.json", "not json");
  write("notes.txt", "{}");
  write("agent.JSON", "{}");
  EXPECT_THAT(reasons(discover()), ElementsAre("a.json: 不是合法的清单 JSON（至少要有 id 和 name）",
                                               "b.json: 不是合法的清单 JSON（至少要有 id 和 name）"));
}

TEST_F(DiscoveryTest, EachRejectedManifestNamesItsReason) {
  // 33 characters is one over the id limit and 32 is exactly on it, so the pair pins the boundary.
  const std::string longId(33, 'a');
  const std::string okId(32, 'b');
  // The id itself is valid here; only the file name differs from it, by case. Upper.json below
  // matches its id, so there the character rule is what fails.
  write("Gemini.json", R"({"id":"gemini","name":"G"})");
  write("Upper.json", R"({"id":"Upper","name":"U"})");
  write(longId + ".json", "{\"id\":\"" + longId + "\",\"name\":\"L\"}");
  write(okId + ".json", "{\"id\":\"" + okId + "\",\"name\":\"ok\"}");
  // Inside the raw string \n is a JSON escape, so the decoded name is spaces and a newline, which
  // counts as empty.
  write("blank.json", R"({"id":"blank","name":"  \n "})");
  // discover() is called without rows here, so these two ids are reserved whatever table is passed
  // in.
  write("opencode.json", R"({"id":"opencode","name":"mine"})");
  write("codex-acp.json", R"({"id":"codex-acp","name":"mine"})");
  write("typed.json", R"({"id":"typed","name":"T","args":"--x"})");
  // An absolute command is checked on disk, while the bare name in lost.json goes to the resolver,
  // whose map is empty. Hence the two different reasons.
  write("gone.json", R"({"id":"gone","name":"G","command":"/nonexistent/agent"})");
  write("lost.json", R"({"id":"lost","name":"L","command":"lost-agent"})");
  // A directory passes the name filter and fails only when read, so it is reported and not
  // silently skipped.
  fs::create_directories(folder / "dir.json");
  const auto result = discover();
  EXPECT_THAT(ids(result), ElementsAre(okId));
  EXPECT_THAT(reasons(result),
              ElementsAre("Gemini.json: 文件名必须是 gemini.json", "Upper.json: id 只能用小写字母、数字和 -，最多 32 个字符",
                          longId + ".json: id 只能用小写字母、数字和 -，最多 32 个字符", "blank.json: name 不能为空",
                          "codex-acp.json: id「codex-acp」已被 Mobrel 内置的 agent 占用，换一个",
                          "dir.json: 读不了这个文件", "gone.json: command 指向的文件不存在或不可执行：/nonexistent/agent",
                          "lost.json: 找不到 command：lost-agent",
                          "opencode.json: id「opencode」已被 Mobrel 内置的 agent 占用，换一个",
                          "typed.json: 不是合法的清单 JSON（至少要有 id 和 name）"));
}

TEST_F(DiscoveryTest, AnAcceptedManifestBecomesAManifestSpec) {
  const auto tool = executable(bin / "tool");
  resolvable["bin/agent"] = tool;
  const std::string longName(50, 'n');
  // Trimming comes before the cut to 40: two spaces, 50 letters and a space become 40 letters.
  // Cutting first would leave only 38. A blank command and a null env both count as absent, so the
  // agent is accepted with no executable.
  write("plain.json", "{\"id\":\"plain\",\"name\":\"  " + longName + " \",\"command\":\"   \",\"env\":null}");
  write("rel.json", R"({"id":"rel","name":"Rel","command":"bin/agent","args":["--acp"],"env":{"K":"V"}})");
  write("abs.json", "{\"id\":\"abs\",\"name\":\"Abs\",\"command\":\"" + tool + "\"}");
  const auto result = discover();
  ASSERT_THAT(reasons(result), IsEmpty());
  ASSERT_EQ(result.agents.size(), 3u);
  std::map<std::string, AcpAgentSpec> byId;
  for (const auto& a : result.agents) byId[a.id] = a;
  EXPECT_EQ(byId["plain"].name, std::string(40, 'n'));
  EXPECT_FALSE(byId["plain"].executable);
  EXPECT_EQ(byId["rel"].executable, tool);
  EXPECT_EQ(byId["rel"].arguments, std::vector<std::string>{"--acp"});
  EXPECT_EQ(byId["rel"].environment, (std::map<std::string, std::string>{{"K", "V"}}));
  EXPECT_EQ(byId["rel"].origin, AcpAgentSpec::Origin::manifest);
  EXPECT_TRUE(byId["rel"].defaultEnabled);
  EXPECT_EQ(byId["abs"].executable, tool);
}

TEST_F(DiscoveryTest, ATildeCommandIsExpandedToTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  const auto tool = executable(dir.path() / "bin" / "agent");
  write("tilde.json", R"({"id":"tilde","name":"T","command":"~/bin/agent"})");
  write("tilde-missing.json", R"({"id":"tilde-missing","name":"T","command":"~/bin/none"})");
  // Must run while HOME points at the temporary directory. The assertions wait until HOME is put
  // back, since a failing ASSERT returns at once and would leave it changed for later tests.
  const auto result = discover();
  ::setenv("HOME", previous.c_str(), 1);
  ASSERT_EQ(result.agents.size(), 1u);
  EXPECT_EQ(result.agents[0].executable, tool);
  EXPECT_THAT(reasons(result), ElementsAre("tilde-missing.json: command 指向的文件不存在或不可执行：" + (dir.path() / "bin/none").string()));
}

TEST_F(DiscoveryTest, NamesSortAsAFileBrowserDoesThenById) {
  // Case is ignored and digit runs compare as numbers, so 9 comes before 10. A plain byte
  // comparison would put "Agent 10" first. Equal names fall back to the id, giving a before b.
  write("x.json", R"({"id":"x","name":"Agent 10"})");
  write("y.json", R"({"id":"y","name":"agent 9"})");
  write("b.json", R"({"id":"b","name":"Same"})");
  write("a.json", R"({"id":"a","name":"Same"})");
  EXPECT_THAT(ids(discover()), ElementsAre("y", "x", "a", "b"));
}

TEST_F(DiscoveryTest, RegistryRowsNeedAnInstalledExecutable) {
  const auto opencode = executable(bin / "opencode");
  const auto droid = executable(bin / "droid");
  resolvable["opencode"] = opencode;
  resolvable["droid"] = droid;
  write("gemini.json", R"({"id":"gemini","name":"My Gemini"})");
  // The codex-acp row is dropped even though its binary resolves, whereas opencode, equally closed
  // to manifests, is accepted from a row and marked builtin.
  const auto result = discover({row("opencode", "OpenCode", {"opencode"}), row("gemini", "Gemini CLI", {"gemini"}),
                                row("codex-acp", "Codex", {"droid"}), row("absent", "Absent", {"absent-agent"}),
                                row("droid", "Droid", {"droid"})});
  // The order follows the names Droid, My Gemini and OpenCode, not the order of the rows.
  EXPECT_THAT(ids(result), ElementsAre("droid", "gemini", "opencode"));
  EXPECT_THAT(reasons(result), IsEmpty()) << "a row that is not installed is not a problem";
  std::map<std::string, AcpAgentSpec> byId;
  for (const auto& a : result.agents) byId[a.id] = a;
  EXPECT_EQ(byId["gemini"].origin, AcpAgentSpec::Origin::manifest) << "the manifest wins over the row";
  EXPECT_EQ(byId["opencode"].origin, AcpAgentSpec::Origin::builtin);
  EXPECT_TRUE(byId["opencode"].defaultEnabled);
  EXPECT_EQ(byId["opencode"].arguments, std::vector<std::string>{"acp"});
  EXPECT_EQ(byId["droid"].origin, AcpAgentSpec::Origin::registry);
  EXPECT_FALSE(byId["droid"].defaultEnabled) << "an agent found by name alone starts only once switched on";
  EXPECT_EQ(std::count(lookups.begin(), lookups.end(), "gemini"), 0) << "a taken id is not looked up";
}

TEST_F(DiscoveryTest, AnNpmRowCountsOnlyInsideItsPackage) {
  const auto real = executable(dir.path() / "lib" / "node_modules" / "@google" / "gemini-cli" / "dist" / "index.js");
  const auto other = executable(dir.path() / "lib" / "node_modules" / "other-tool" / "cli.js");
  // The package check follows the link: gemini ends inside node_modules/@google/gemini-cli and
  // counts, while qwen ends in other-tool and is dropped although its name resolves.
  fs::create_symlink(real, bin / "gemini");
  fs::create_symlink(other, bin / "qwen");
  resolvable["gemini"] = (bin / "gemini").string();
  resolvable["qwen"] = (bin / "qwen").string();
  const auto result = discover({row("gemini", "Gemini CLI", {"gemini"}, "@google/gemini-cli"),
                                row("qwen-code", "Qwen Code", {"qwen"}, "@qwen-code/qwen-code")});
  ASSERT_THAT(ids(result), ElementsAre("gemini"));
  EXPECT_EQ(result.agents[0].executable, (bin / "gemini").string()) << "the path as found, not the link target";
}

TEST_F(DiscoveryTest, AMissingFolderGivesOnlyTheInstalledRows) {
  // Removes what SetUp created; a folder that does not exist is treated as having no manifests,
  // not as a problem.
  fs::remove_all(folder);
  resolvable["droid"] = executable(bin / "droid");
  const auto result = discover({row("droid", "Droid", {"droid"})});
  EXPECT_THAT(ids(result), ElementsAre("droid"));
  EXPECT_THAT(result.problems, IsEmpty());
}

// Safe form: a manifest names a program to run, so only files and a folder that no one else
// can change count; a table row's executable must be the user's or root's and not writable by others.
TEST_F(DiscoveryTest, ManifestsAndExecutablesOthersCanChangeAreNotTrusted) {
  // Group write alone is enough to have the manifest refused.
  write("open.json", R"({"id":"open","name":"Open"})", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  write("fine.json", R"({"id":"fine","name":"Fine"})");
  const auto loose = executable(bin / "loose");
  // Adding the bit keeps the owner's execute permission, so being writable by others is the only
  // thing that rules this program out. The row disappears without a reason, unlike a refused
  // manifest.
  fs::permissions(loose, fs::perms::others_write, fs::perm_options::add);
  resolvable["loose"] = loose;
  auto result = discover({row("loose", "Loose", {"loose"})});
  EXPECT_THAT(ids(result), ElementsAre("fine"));
  EXPECT_THAT(reasons(result), ElementsAre("open.json: 清单文件其他用户可以改写，不予采用"));

  // The folder's mode now decides for every manifest: fine.json is refused too, and open.json
  // reports the folder instead of its own mode.
  fs::permissions(folder, fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
  result = discover();
  EXPECT_THAT(ids(result), IsEmpty());
  EXPECT_THAT(reasons(result), ElementsAre("fine.json: 清单文件夹其他用户可以改写，不予采用",
                                           "open.json: 清单文件夹其他用户可以改写，不予采用"));
}

TEST(AcpRegistryTest, TheTableHas38RowsInIdOrderAllEnabled) {
  const auto& entries = AcpRegistrySnapshot::entries();
  ASSERT_EQ(entries.size(), 38u);
  EXPECT_EQ(entries.front().id, "agoragentic-acp");
  EXPECT_EQ(entries.back().id, "vtcode");
  // Strictly less than the previous id proves both the order and that no id occurs twice.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].id, entries[i].id);
  for (const auto& e : entries) {
    EXPECT_TRUE(e.defaultEnabled) << e.id;
    EXPECT_TRUE(e.website) << e.id;
  }
  // Comparing addresses shows that repeated calls return the same stored table, not a new copy.
  EXPECT_EQ(&entries, &AcpRegistrySnapshot::entries());
  const auto droid = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.id == "factory-droid"; });
  EXPECT_EQ(droid->args, (std::vector<std::string>{"exec", "--output-format", "acp-daemon"}));
}

TEST(AcpRegistryTest, OnlyHttpsWebsitesAreKept) {
  struct Case {
    std::optional<std::string> text;
    bool kept;
  };
  // The scheme must be lowercase https, followed by a host and free of spaces. A text that fails
  // only leaves website empty; the entry is still built.
  for (const auto& c : std::vector<Case>{{"https://example.com/x", true}, {"http://example.com", false},
                                         {"example.com", false}, {"https://", false}, {"https://a b", false},
                                         {"HTTPS://example.com", false}, {std::nullopt, false}}) {
    AcpRegistryEntry entry("x", "X", {"x"}, {}, true, std::nullopt, c.text);
    EXPECT_EQ(entry.website.has_value(), c.kept) << c.text.value_or("(none)");
  }
}

TEST(AcpManifestTest, EncodingLeavesOutAbsentKeysAndReadsBack) {
  AcpManifest manifest{.id = "a", .name = "A", .command = "agent", .args = std::vector<std::string>{"--acp"}};
  // Keys come out in alphabetical order, and env, which was never set, is missing instead of
  // written as null.
  EXPECT_EQ(manifest.encode(), R"({"args":["--acp"],"command":"agent","id":"a","name":"A"})");
  EXPECT_EQ(AcpManifest::decode(manifest.encode()), manifest);
  // One env value that is not a string rejects the whole manifest, not just that variable.
  EXPECT_FALSE(AcpManifest::decode(R"({"id":"a","name":"A","env":{"K":1}})"));
  // A null command reads as absent, and an unknown key is ignored.
  EXPECT_TRUE(AcpManifest::decode(R"({"id":"a","name":"A","command":null,"extra":1})"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
