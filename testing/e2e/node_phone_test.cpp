// A phone written in another language from docs/protocol.md alone (testing/phone-js, Node.js)
// against the real agent: it claims the link `mobrel-agent pair` shows, starts a Codex task,
// follows it to completed and its TASK_DONE notice, and fetches the transcript page. What the
// page leaves out, this phone cannot do, so the page stays enough to write a phone from.
#include "testing/e2e/road_fixture.hpp"


#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <csignal>
#include <sstream>

extern char** environ;

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace json = boost::json;
using mobrel::testing::FakeModelServer;

const fs::path kPhoneDir = fs::path(MOBREL_SOURCE_DIR) / "testing/phone-js";

std::optional<fs::path> onSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The test peers' cache that scripts/setup fills, where the phone finds `ws`.
std::optional<fs::path> peersWithWebSocket() {
  std::vector<fs::path> roots;
  if (const char* p = std::getenv("MOBREL_PEERS_DIR"); p && *p) roots.emplace_back(p);
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) roots.push_back(fs::path(c) / "mobrel-test-peers");
  if (const char* h = std::getenv("HOME"); h && *h) roots.push_back(fs::path(h) / ".cache/mobrel-test-peers");
  for (const auto& root : roots) {
    if (fs::exists(root / "node_modules/ws/package.json")) return root;
  }
  return std::nullopt;
}

// The progress lines the phone wrote, one JSON object each.
std::vector<json::object> progressLines(const std::string& output) {
  std::vector<json::object> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    boost::system::error_code error;
    auto value = json::parse(line, error);
    if (!error && value.is_object()) lines.push_back(value.as_object());
  }
  return lines;
}

class NodePhoneTest : public RoadTest {
 public:
  void SetUp() override {
    node = onSearchPath("node");
    peers = peersWithWebSocket();
    if (!node) GTEST_SKIP() << "node is not on the search path: the Node.js phone cannot run";
    if (!peers) GTEST_SKIP() << "ws is not installed in the test peers' cache (scripts/setup installs it)";
    RoadTest::SetUp();
  }

  // Runs `node <script> <arguments>` on the io thread, its output gathered; the caller awaits it.
  std::shared_ptr<kit::ChildProcess> spawnNode(const std::string& script, std::vector<std::string> arguments,
                                               std::shared_ptr<std::string> output, std::shared_ptr<std::mutex> mutex) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    environment["MOBREL_PEERS_DIR"] = peers->string();
    arguments.insert(arguments.begin(), (kPhoneDir / script).string());
    auto child = kit::spawnProcess(io.get_executor(), {.executable = node->string(),
                                                       .arguments = std::move(arguments),
                                                       .environment = std::move(environment),
                                                       .workingDirectory = root,
                                                       .stdio = {.input = kit::Stdio::pipe,
                                                                 .output = kit::Stdio::pipe,
                                                                 .error = kit::Stdio::pipe}});
    for (auto* pipe : {&child->standardOutput(), &child->standardError()}) {
      auto stream = std::make_shared<kit::ChildProcess::Pipe>(std::move(**pipe));
      pipe->reset();
      boost::asio::co_spawn(
          io,
          [stream, output, mutex]() -> kit::Awaitable<void> {
            for (;;) {
              std::optional<std::string> chunk;
              try {
                chunk = co_await kit::readChunk(*stream);
              } catch (const std::exception&) {
                co_return;
              }
              if (!chunk) co_return;
              std::lock_guard lock(*mutex);
              output->append(*chunk);
            }
          },
          boost::asio::detached);
    }
    return child;
  }

  kit::ExitStatus waitFor(const std::shared_ptr<kit::ChildProcess>& child, std::chrono::milliseconds bound) {
    try {
      return onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); },
                                   bound);
    } catch (const std::exception&) {
      child->signal(SIGKILL);
      return onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
    }
  }

  std::optional<fs::path> node;
  std::optional<fs::path> peers;
};

// The phone's own sealing, checked first against the page's worked examples: a failure here
// is in the phone's cryptography, not in the road.
TEST(NodePhonePage, ItsSealingReproducesEveryWorkedExample) {
  const auto node = onSearchPath("node");
  if (!node) GTEST_SKIP() << "node is not on the search path: the Node.js phone cannot run";
  const std::string line = "'" + node->string() + "' '" + (kPhoneDir / "check_examples.mjs").string() + "' '" +
                           (fs::path(MOBREL_SOURCE_DIR) / "docs/protocol.md").string() + "'";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
}

TEST_F(NodePhoneTest, PairsRunsATaskToItsNoticeAndReadsTheTranscriptFromThePageAlone) {
  const std::string link = startPairingUnderTerminal();
  ASSERT_FALSE(link.empty()) << "mobrel-agent pair showed no link";

  const std::string prompt = "say something to the phone from the page";
  const std::string answer = "an answer the Node phone reads back";
  secrets.insert(prompt);
  secrets.insert(answer);
  setModelScript([answer](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });

  auto output = std::make_shared<std::string>();
  auto outputMutex = std::make_shared<std::mutex>();
  const auto written = [&] {
    std::lock_guard lock(*outputMutex);
    return *output;
  };
  const auto shown = [&](const std::string& text) { return written().find(text) != std::string::npos; };
  auto phone = spawnNode("phone.mjs",
                         {"--link", link, "--project", project.string(), "--prompt", prompt, "--timeout", "150", "--hold"},
                         output, outputMutex);
  // A case that stops early takes the phone down with it.
  struct Reaper {
    NodePhoneTest& test;
    std::shared_ptr<kit::ChildProcess> child;
    ~Reaper() {
      if (child->exitStatus()) return;
      child->signal(SIGKILL);
      (void)test.waitFor(child, mobrel::testing::kTestTimeout);
    }
  } reaper{*this, phone};

  // `pair` ends on its own once the phone's claim has reached it. The phone holds until then:
  // a command sent in the moment between would be run by `pair` and end with it. (The phone
  // keeps running, so the fixture's check for left-behind processes waits for the agent that
  // follows.)
  ASSERT_TRUE(eventually([&] { return shown("\"step\":\"holding\""); })) << written();
  const auto paired = waitFor(agent, mobrel::testing::kTestTimeout * 3);
  agent.reset();
  ASSERT_TRUE(paired.succeeded()) << "mobrel-agent pair ended with " << paired.description() << "\n" << written();
  boost::asio::write(*phone->standardInput(), boost::asio::buffer(std::string_view("go\n")));
  ASSERT_TRUE(eventually([&] { return shown("the computer's connector"); })) << written();
  startAgent();

  const auto status = waitFor(phone, std::chrono::seconds(160));
  const auto lines = progressLines(written());
  ASSERT_TRUE(status.succeeded()) << "the Node phone ended with " << status.description() << ":\n" << written();
  ASSERT_FALSE(lines.empty()) << written();
  const auto& done = lines.back();
  ASSERT_EQ(done.at("step").as_string(), "done") << written();

  EXPECT_EQ(done.at("status").as_string(), "completed");
  EXPECT_TRUE(std::string_view(done.at("taskId").as_string()).starts_with("codex:")) << done;
  EXPECT_EQ(done.at("lastMessage"), json::value(answer));
  EXPECT_EQ(done.at("notice").at("category").as_string(), "TASK_DONE");
  // The page ends with the agent's answer, after the prompt it answers.
  const auto& page = done.at("page").as_object();
  EXPECT_GE(page.at("count").as_int64(), 2) << done;
  EXPECT_EQ(page.at("last").at("role").as_string(), "agent") << done;
  EXPECT_EQ(page.at("last").at("text"), json::value(answer)) << done;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
