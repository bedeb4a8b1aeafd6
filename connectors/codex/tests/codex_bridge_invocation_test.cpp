#include "connectors/codex/codex_bridge_entry.hpp"
#include "connectors/codex/desktop_bridge_descriptor.hpp"
#include "connectors/codex/desktop_bridge_host.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(CodexBridgeInvocation, BridgesOnlyTheDesktopsAppServer) {
  const std::optional<std::string> desktop = "com.openai.codex";
  for (const Args& args : {Args{"app-server"}, Args{"--oss", "app-server"}, Args{"-c", "k=v", "app-server"},
                           Args{"-ck=v", "app-server"}, Args{"--model=x", "app-server"},
                           Args{"--model", "x", "--search", "app-server"}, Args{"-C", "/tmp", "app-server"}}) {
    EXPECT_TRUE(CodexBridgeInvocation::shouldBridge(args, desktop)) << ::testing::PrintToString(args);
  }
  for (const Args& args : {Args{}, Args{"--", "app-server"}, Args{"exec", "app-server"}, Args{"-mx", "app-server"},
                           Args{"--search=x", "app-server"}, Args{"--config"}, Args{"--model"}, Args{"app-server2"}}) {
    EXPECT_FALSE(CodexBridgeInvocation::shouldBridge(args, desktop)) << ::testing::PrintToString(args);
  }
  EXPECT_FALSE(CodexBridgeInvocation::shouldBridge({"app-server"}, std::nullopt));
  EXPECT_FALSE(CodexBridgeInvocation::shouldBridge({"app-server"}, "com.openai.Codex"));
  EXPECT_FALSE(CodexBridgeInvocation::shouldBridge({"app-server"}, "com.apple.Terminal"));
}

TEST(CodexBridgeInvocation, ThisPlatformKnowsNoParentApplication) {
  EXPECT_EQ(platform::RunningApplications::system()->bundleIdentifier(::getppid()), std::nullopt);
}

TEST(BridgeLineSplitter, KeepsLinesUpToTheLimitAndDropsLongerOnesWhole) {
  BridgeLineSplitter splitter(8);
  EXPECT_EQ(splitter.split("a\nbc"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(splitter.split("d\r\n\n"), (std::vector<std::string>{"bcd\r", ""}));
  EXPECT_EQ(splitter.split("12345678\n"), (std::vector<std::string>{"12345678"}));
  EXPECT_EQ(splitter.split("123456789\nok\n"), (std::vector<std::string>{"ok"}));
  // An over-long line in several chunks is dropped up to its newline.
  EXPECT_TRUE(splitter.split("12345").empty());
  EXPECT_TRUE(splitter.split("67890").empty());
  EXPECT_TRUE(splitter.split("still the same line").empty());
  EXPECT_EQ(splitter.split("end\nnext\n"), (std::vector<std::string>{"next"}));
}

class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("bridge-descriptor-" + std::to_string(std::random_device()()));
    directory = root / "a" / "codex-desktop-bridge";
    CodexBridgeDescriptor::prepareDirectory(directory);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  CodexBridgeDescriptor sample() const { return {.port = 4242, .token = std::string(72, 't'), .pid = 10, .parentPID = 9, .instance = "I"}; }
  fs::path root, directory;
};

TEST_F(DescriptorTest, RoundTripsAndRefusesWhatIsNotPrivateOrValid) {
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  sample().publish(directory);
  ASSERT_EQ(::stat((directory / "connection.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(CodexBridgeDescriptor::load(directory), sample());

  fs::permissions(directory / "connection.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(CodexBridgeDescriptor::load(directory), std::nullopt);
  sample().publish(directory);
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(CodexBridgeDescriptor::load(directory), std::nullopt);
  EXPECT_THROW(CodexBridgeDescriptor::prepareDirectory(directory), CodexBridgeDirectoryError);
  fs::permissions(directory, fs::perms::owner_all);

  for (auto change : {+[](CodexBridgeDescriptor& d) { d.token.resize(31); }, +[](CodexBridgeDescriptor& d) { d.port = 0; },
                      +[](CodexBridgeDescriptor& d) { d.port = 65536; }}) {
    CodexBridgeDescriptor bad = sample();
    change(bad);
    bad.publish(directory);
    EXPECT_EQ(CodexBridgeDescriptor::load(directory), std::nullopt);
  }
  platform::writeFileAtomically(directory / "connection.json", R"({"port":1,"token":"x"})", 0600);
  EXPECT_EQ(CodexBridgeDescriptor::load(directory), std::nullopt);

  // A link in place of the directory is refused even though its target is private.
  fs::create_directory_symlink(directory, root / "link");
  sample().publish(directory);
  EXPECT_EQ(CodexBridgeDescriptor::load(root / "link"), std::nullopt);
  EXPECT_THROW(CodexBridgeDescriptor::prepareDirectory(root / "link"), CodexBridgeDirectoryError);
}

TEST_F(DescriptorTest, RemovesOnlyItsOwnRunsFile) {
  sample().publish(directory);
  CodexBridgeDescriptor::removeIfOwned(directory, "another run");
  EXPECT_TRUE(fs::exists(directory / "connection.json"));
  CodexBridgeDescriptor::removeIfOwned(directory, "I");
  EXPECT_FALSE(fs::exists(directory / "connection.json"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
