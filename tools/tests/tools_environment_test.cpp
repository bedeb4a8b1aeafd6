#include "tools/tools_environment.hpp"

#include "tools/tools_api.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

ToolsError envError(const Env& env) {
  try {
    ToolsEnvironment::fromEnvironment(env);
  } catch (const ToolsError& error) {
    return error;
  }
  ADD_FAILURE() << "accepted";
  return ToolsError::server(0, "");
}

TEST(ToolsEnvironmentTest, AcceptsLoopbackAddresses) {
  const auto env = ToolsEnvironment::fromEnvironment(
      {{"MOBREL_TOOLS_URL", "  http://127.0.0.1:4567/ \n"}, {"MOBREL_TASK_TOKEN", " t "}, {"MOBREL_CLI", "  "}});
  EXPECT_EQ(env.toolsURL.host, "127.0.0.1");
  EXPECT_EQ(env.toolsURL.port, 4567);
  EXPECT_EQ(env.toolsURL.text, "http://127.0.0.1:4567/");
  EXPECT_EQ(env.taskToken, "t");
  EXPECT_EQ(env.cliPath, std::nullopt);
  EXPECT_NO_THROW(ToolsEnvironment::fromEnvironment({{"MOBREL_TOOLS_URL", "HTTP://localhost:1"}, {"MOBREL_TASK_TOKEN", "t"}}));
  EXPECT_NO_THROW(ToolsEnvironment::fromEnvironment({{"MOBREL_TOOLS_URL", "http://[::1]:1"}, {"MOBREL_TASK_TOKEN", "t"}}));
}

TEST(ToolsEnvironmentTest, RefusesMissingAndInvalidValues) {
  EXPECT_EQ(envError({}), ToolsError::missingEnvironment());
  EXPECT_EQ(envError({{"MOBREL_TOOLS_URL", "http://127.0.0.1:1"}, {"MOBREL_TASK_TOKEN", "   "}}),
            ToolsError::missingEnvironment());
  // The token is looked at before the address's validity.
  EXPECT_EQ(envError({{"MOBREL_TOOLS_URL", "ftp://x"}, {"MOBREL_TASK_TOKEN", ""}}), ToolsError::missingEnvironment());
  // The tool service speaks plain HTTP only: a TLS address is refused, not spoken to in the clear.
  for (const std::string bad : {"ftp://127.0.0.1/", "127.0.0.1:8080", "http://", "::not a url::",
                                "https://127.0.0.1:4567/", "HTTPS://localhost"}) {
    const auto error = envError({{"MOBREL_TOOLS_URL", " " + bad + " "}, {"MOBREL_TASK_TOKEN", "t"}});
    EXPECT_EQ(error, ToolsError::invalidToolsURL(bad)) << bad;
    EXPECT_EQ(error.exitCode(), 2);
  }
  // The task token is a bearer secret: an address off this machine never gets it.
  for (const std::string remote : {"http://example.com:80", "http://10.0.0.1:80", "http://127.0.0.1.evil.com/"}) {
    EXPECT_EQ(envError({{"MOBREL_TOOLS_URL", remote}, {"MOBREL_TASK_TOKEN", "t"}}), ToolsError::invalidToolsURL(remote));
  }
}

TEST(LocalContextTest, ResolvesPaths) {
  const LocalContext local{"/w/p", "/h", std::nullopt};
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a/b", "/w/p/a/b"}, {"../x", "/w/x"},      {"~", "/h"},     {"~/d/../e", "/h/e"},
      {"~x", "/w/p/~x"},   {"/a/./b//c/", "/a/b/c"}, {"/../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local.resolve(in), out) << in;
}

TEST(LocalContextTest, PreviewRequests) {
  const LocalContext local{"/w/p", "/h", "/bin"};
  const auto withCommand = local.previewRequest(5173, std::nullopt, "npm run dev", std::nullopt, std::nullopt);
  EXPECT_EQ(withCommand.cwd, "/w/p");
  EXPECT_EQ(withCommand.env, PreviewCommandEnvironment{"/bin"});
  EXPECT_EQ(withCommand.toJSONText(), R"({"command":"npm run dev","cwd":"/w/p","env":{"PATH":"/bin"},"port":5173})");
  const auto directory = local.previewRequest(std::nullopt, "dist", std::nullopt, "ignored", "T");
  EXPECT_EQ(directory.toJSONText(), R"({"directory":"/w/p/dist","title":"T"})");
}

class ContextPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("mobrel-pipe-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    pipe_ = (folder_ / "ctx").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void makeFifo() { ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0); }
  bool fails(int attempts = 100, std::chrono::milliseconds interval = 50ms) {
    try {
      ToolsEnvironment::readContextPipe(pipe_, attempts, interval);
    } catch (const ToolsError& error) {
      return error == ToolsError::missingEnvironment();
    }
    return false;
  }
  std::filesystem::path folder_;
  std::string pipe_;
};

TEST_F(ContextPipeTest, KeepsOnlyTheToolVariables) {
  makeFifo();
  std::thread writer([&] {
    const int fd = ::open(pipe_.c_str(), O_WRONLY);
    const std::string line =
        R"({"MOBREL_TOOLS_URL":"http://127.0.0.1:9","MOBREL_TASK_TOKEN":"t","MOBREL_CLI":"/m","OTHER":"x"})" "\n";
    ::write(fd, line.data(), line.size());
    ::close(fd);
  });
  const auto values = ToolsEnvironment::readContextPipe(pipe_);
  writer.join();
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"MOBREL_CLI", "/m"}, {"MOBREL_TASK_TOKEN", "t"}, {"MOBREL_TOOLS_URL", "http://127.0.0.1:9"}}));
}

TEST_F(ContextPipeTest, ReadsALineThatArrivesInPieces) {
  makeFifo();
  std::thread writer([&] {
    const int fd = ::open(pipe_.c_str(), O_WRONLY);
    const std::string first = R"({"MOBREL_TOOLS_URL":"http://127.0.0.1:9",)";
    const std::string second = R"("MOBREL_TASK_TOKEN":"t"})" "\n";
    ::write(fd, first.data(), first.size());
    std::this_thread::sleep_for(150ms);
    ::write(fd, second.data(), second.size());
    ::close(fd);
  });
  const auto values = ToolsEnvironment::readContextPipe(pipe_);
  writer.join();
  EXPECT_EQ(values.at("MOBREL_TASK_TOKEN"), "t");
}

TEST_F(ContextPipeTest, RefusesSilenceBadContentAndLooseFiles) {
  makeFifo();
  EXPECT_TRUE(fails(5, 10ms));  // nobody writes
  std::thread writer([&] {
    const int fd = ::open(pipe_.c_str(), O_WRONLY);
    const std::string line = R"({"MOBREL_TOOLS_URL":1})" "\n";
    ::write(fd, line.data(), line.size());
    ::close(fd);
  });
  EXPECT_TRUE(fails());
  writer.join();
  std::filesystem::remove(pipe_);
  std::ofstream(pipe_) << "{}\n";
  ::chmod(pipe_.c_str(), 0600);
  EXPECT_TRUE(fails(1, 1ms));  // a regular file
  std::filesystem::remove(pipe_);
  makeFifo();
  ::chmod(folder_.c_str(), 0755);
  EXPECT_TRUE(fails(1, 1ms));  // an open folder
}

}  // namespace
}  // namespace mobrel::tools
