// An agent inside a phone task shares its work: the connector hands the agent the local tool
// service's address, the task token and the `mobrel` tools; the agent runs the command line
// (Codex) or calls the MCP tool (Claude Code); the link lands on the task and the phone sees
// it as an artifact. The real mobrel-agent, the test relay and phone, and the real pinned
// agents behind their loopback fake models.
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/claude_peer.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_messages_api.hpp"
#include "testing/process_run.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace messages = mobrel::testing::messages;
using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

// The result points into the record that the phone's view holds; it is not a copy. It is null
// while the phone does not know the task, while the record has no artifact list, and while the
// list holds no link, so a wait can poll it until it turns non-null. With several links the first
// in the list wins.
const protocol::Artifact* sharedLink(const PhoneView& view, const std::string& taskId) {
  const auto* task = view.task(taskId);
  if (!task || !task->artifacts) return nullptr;
  for (const auto& artifact : *task->artifacts) {
    if (artifact.kind == protocol::ArtifactKind::link) return &artifact;
  }
  return nullptr;
}

// By the time a test body runs, the phone is paired and the agent is up, so a body starts with its
// model script and its files.
class CodexToolsRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, and control
    // comes back here. Without this check the pairing would go on with a fixture that is only
    // partly set up.
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }
};

TEST_F(CodexToolsRoadTest, ACodexTaskSharesALinkThroughTheCommandLine) {
  // Text put into this set must not cross the relay in the clear, so the prompt is registered
  // before the task that sends it.
  secrets.insert("share the docs link");
  setModelScript([](const Request& request, std::size_t index) {
    // The turn takes two model requests. Index 0 is answered with a shell call, and a later
    // request, which follows the command's output, with plain text that ends the turn. The escaped
    // quotes reach the shell, which expands the variable and keeps a path with spaces as one word.
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(
                            request.json(), "\"$MOBREL_CLI\" link https://example.com/x --title T")
                      : FakeModelServer::textAnswer("shared");
  });
  const auto taskId = startTask("share the docs link");
  // This has to come before the wait for the link: if Codex asks for approval, the command stands
  // still until the phone answers, and the link could not arrive.
  allowTheShellCallIfAsked(taskId);
  waitUntil([&] { return sharedLink(view, taskId) != nullptr; }, "the shared link on the phone");
  const auto* link = sharedLink(view, taskId);
  EXPECT_EQ(link->url, "https://example.com/x");
  EXPECT_EQ(link->title, "T");
  waitForStatus(taskId, TaskStatus::completed);
}

TEST_F(CodexToolsRoadTest, ACodexTaskSharesAFileThatTheRelayHoldsOnlySealed) {
  // The eight bytes of the PNG signature come first, then 35 bytes of plain text, 43 in all. There
  // is no real image behind the signature, and the artifact is still expected as image/png with
  // size 43.
  const std::string picture = "\x89PNG\r\n\x1a\n the picture bytes of the road test";
  secrets.insert("the picture bytes of the road test");
  secrets.insert("share the screenshot");
  {
    // The inner block closes the stream, so the buffered bytes are in the file before the task
    // starts and the agent reads it.
    std::ofstream file(project / "shot.png", std::ios::binary);
    file << picture;
  }
  setModelScript([](const Request& request, std::size_t index) {
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(
                            request.json(), "\"$MOBREL_CLI\" share shot.png --title Shot")
                      : FakeModelServer::textAnswer("shared the file");
  });
  const auto taskId = startTask("share the screenshot");
  allowTheShellCallIfAsked(taskId);
  // The predicate below sets this pointer as a side effect. It points into the phone's view, so
  // the checks use it before the next wait gives the view a chance to change.
  const protocol::Artifact* image = nullptr;
  waitUntil([&] {
    const auto* task = view.task(taskId);
    if (!task || !task->artifacts) return false;
    for (const auto& artifact : *task->artifacts) {
      if (artifact.kind == protocol::ArtifactKind::image) image = &artifact;
    }
    return image != nullptr;
  }, "the shared image on the phone");
  EXPECT_EQ(image->title, "Shot");
  EXPECT_EQ(image->contentType, "image/png");
  // The record carries the size of the plain file, 43 bytes, while the relay's sealed copy must be
  // larger than that and must not contain the readable words.
  EXPECT_EQ(image->size, static_cast<std::int64_t>(picture.size()));
  EXPECT_TRUE(image->expiresAt.has_value());
  const auto stored = relay->artifact(registration.agentId, image->id);
  ASSERT_TRUE(stored) << "the relay holds no artifact " << image->id;
  EXPECT_GT(stored->size(), picture.size());
  EXPECT_EQ(stored->find("the picture bytes"), std::string::npos);
  waitForStatus(taskId, TaskStatus::completed);
}

// Reads the raw bytes, white space included. A file that cannot be opened gives an empty string
// and no error, so a caller that doubts the file is there has to check for it first, as the inbox
// check does.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The same lookup as sharedLink for a kind the caller picks, with the same null cases and the same
// pointer into the view.
const protocol::Artifact* artifactOfKind(const PhoneView& view, const std::string& taskId, protocol::ArtifactKind kind) {
  const auto* task = view.task(taskId);
  if (!task || !task->artifacts) return nullptr;
  for (const auto& artifact : *task->artifacts) {
    if (artifact.kind == kind) return &artifact;
  }
  return nullptr;
}

// The phone opens what the agent shared byte for byte (a file, an image, a video with its
// poster), then sends a follow-up with an image that lands in the agent's inbox on disk and
// reaches the agent; the relay holds only sealed bytes of all of it.
TEST_F(CodexToolsRoadTest, ShareAFileAnImageAndAVideoThenSendTheAgentAnImage) {
  const std::string note = "the quarterly note only the phone may read";
  secrets.insert(note);
  secrets.insert("share three things");
  secrets.insert("look at my picture");
  { std::ofstream(project / "notes.txt", std::ios::binary) << note; }
  // The arguments pass through a shell, which is why the paths in them stand in single quotes.
  // With -y ffmpeg overwrites without asking, and with -v error what it prints is errors, which go
  // into the failure message.
  const auto make = [&](const std::string& arguments) {
    const auto run = mobrel::testing::runProcess({"sh", "-c", "ffmpeg -v error -y " + arguments}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  make("-f lavfi -i testsrc2=size=320x240 -frames:v 1 '" + (project / "shot.png").string() + "'");
  // One second at 30 frames a second makes 30 frames; the duration of exactly 1.0 expected on the
  // phone comes from here.
  make("-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 -pix_fmt yuv420p '" + (project / "clip.mp4").string() + "'");
  // The phone's own picture is put in root and not in the project, so the copy found in the inbox
  // later has come by way of the upload.
  make("-f lavfi -i testsrc2=size=64x48 -frames:v 1 '" + (root / "phone.png").string() + "'");

  // Keeps the request bodies for the last check of the test, which looks for the image in them.
  // The script appends while the model serves requests, so that check takes scriptMutex before it
  // reads.
  std::vector<std::string> modelRequests;
  setModelScript([&modelRequests](const Request& request, std::size_t index) {
    modelRequests.push_back(request.body);
    // The && chain runs a share after the one before it has exited with zero. If notes.txt fails,
    // neither the image nor the video is shared and the wait below cannot succeed.
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(
                            request.json(),
                            "\"$MOBREL_CLI\" share notes.txt && \"$MOBREL_CLI\" share shot.png && \"$MOBREL_CLI\" share clip.mp4")
                      : FakeModelServer::textAnswer("done");
  });
  const auto taskId = startTask("share three things");
  allowTheShellCallIfAsked(taskId);
  waitUntil([&] {
    return artifactOfKind(view, taskId, protocol::ArtifactKind::file) &&
           artifactOfKind(view, taskId, protocol::ArtifactKind::image) &&
           artifactOfKind(view, taskId, protocol::ArtifactKind::video);
  }, "the shared file, image and video on the phone");
  // These are copies, unlike the pointers in the tests above: the fetches and waits that follow
  // may change the view, and the ids are needed throughout.
  const auto file = *artifactOfKind(view, taskId, protocol::ArtifactKind::file);
  const auto image = *artifactOfKind(view, taskId, protocol::ArtifactKind::image);
  const auto video = *artifactOfKind(view, taskId, protocol::ArtifactKind::video);
  EXPECT_EQ(file.contentType, "text/plain");
  EXPECT_EQ(image.contentType, "image/png");
  EXPECT_EQ(video.contentType, "video/mp4");
  ASSERT_TRUE(video.duration);
  EXPECT_DOUBLE_EQ(*video.duration, 1.0);
  ASSERT_TRUE(video.posterId);

  // Runs the phone's coroutine through onIo, which hands back the finished bytes, so the id
  // captured by reference outlives the fetch.
  const auto fetch = [&](const std::string& id) {
    return onIo<protocol::Bytes>([&]() -> kit::Awaitable<protocol::Bytes> { co_return co_await phone->fetchArtifact(id); });
  };
  const auto asText = [](const protocol::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  EXPECT_EQ(asText(fetch(file.id)), note);
  EXPECT_EQ(asText(fetch(image.id)), readAll(project / "shot.png"));
  EXPECT_EQ(asText(fetch(video.id)), readAll(project / "clip.mp4"));
  const auto poster = fetch(*video.posterId);
  // The poster is an artifact with an id of its own. The size check guards the two index reads
  // after it, and FF D8 is how a JPEG file begins.
  ASSERT_GT(poster.size(), 2u);
  EXPECT_EQ(poster[0], 0xFF);
  EXPECT_EQ(poster[1], 0xD8);
  const auto stored = relay->artifact(registration.agentId, file.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("quarterly note"), std::string::npos);
  waitForStatus(taskId, TaskStatus::completed);

  // The phone's picture travels sealed to the relay, then to the agent's inbox and the agent.
  const auto picture = readAll(root / "phone.png");
  // The upload comes first because the follow-up carries the attachment it returns, not the
  // picture itself.
  const auto attachment = onIo<protocol::MessageAttachment>([&]() -> kit::Awaitable<protocol::MessageAttachment> {
    co_return co_await phone->uploadImage(protocol::Bytes(picture.begin(), picture.end()), "image/png");
  });
  protocol::CommandFollowUp followUp;
  followUp.taskId = taskId;
  followUp.prompt = "look at my picture";
  followUp.attachments = std::vector<protocol::MessageAttachment>{attachment};
  // The command is kept in a variable because its id names the inbox folder. Its one attachment is
  // saved there as 1.png, and the file is looked for as soon as the result is ok, without polling.
  const auto command = phone->command(std::move(followUp));
  const auto& result = resultOf(send(command));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  const auto saved = data / "Mobrel" / "attachments" / command.id / "1.png";
  ASSERT_TRUE(std::filesystem::exists(saved)) << saved;
  EXPECT_EQ(readAll(saved), picture);
  // The task was already completed before the follow-up, so this wait alone does not show that the
  // second turn reached the model. The polled look at the last request body does.
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(scriptMutex);
    return !modelRequests.empty() && modelRequests.back().find("input_image") != std::string::npos;
  })) << "the agent's model request carries no image";
}

// The phone asks for a file that the agent's answer names: the agent uploads it (an image,
// made phone-sized when it must be), the transcript page names the artifact, and the phone
// opens it byte for byte.
TEST_F(CodexToolsRoadTest, ThePhoneFetchesAFileTheAnswerMentions) {
  const auto chart = project / "chart.png";
  const auto run = mobrel::testing::runProcess(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", chart.string()},
      {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string answer = "The chart is at " + chart.string() + " now.";
  secrets.insert("draw the chart");
  // The same text answers whatever the model is asked, with no tool call, so nothing is shared
  // during the turn and the chart can reach the phone by the fetch below.
  setModelScript([answer](const Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });
  const auto taskId = startTask("draw the chart");
  waitForStatus(taskId, TaskStatus::completed);
  fetchTranscript(taskId);
  // Walks the pages from the newest back and returns the first reference with exactly this path.
  // After the fetch an older page without an artifact id can stand beside a newer one that has it,
  // and starting at the back finds the newer one. It is empty while no page names the file.
  const auto reference = [&]() -> std::optional<std::pair<std::string, protocol::MessageFileRef>> {
    for (auto page = view.pages.rbegin(); page != view.pages.rend(); ++page) {
      if (page->taskId != taskId) continue;
      for (const auto& message : page->messages) {
        for (const auto& file : message.files.value_or(std::vector<protocol::MessageFileRef>{})) {
          if (file.path == chart.string()) return std::pair{message.id, file};
        }
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(reference()) << "the answer's file reference on the phone";
  const auto [messageId, ref] = *reference();
  // Before the fetch the reference carries a path and no artifact, so the id awaited further down
  // must come from the fetch.
  EXPECT_FALSE(ref.artifactId);

  protocol::CommandFetchFile fetch;
  fetch.taskId = taskId;
  fetch.messageId = messageId;
  fetch.path = chart.string();
  const auto& result = resultOf(send(phone->command(std::move(fetch))));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  waitUntil([&] { return reference() && reference()->second.artifactId; }, "the page naming the fetched file");
  const auto artifactId = *reference()->second.artifactId;
  const auto bytes = onIo<protocol::Bytes>([&]() -> kit::Awaitable<protocol::Bytes> {
    co_return co_await phone->fetchArtifact(artifactId);
  });
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), readAll(chart));

  // A name the answer never mentioned is refused.
  protocol::CommandFetchFile other;
  other.taskId = taskId;
  other.messageId = messageId;
  other.path = (project / "secret.png").string();
  EXPECT_FALSE(resultOf(send(phone->command(std::move(other)))).ok);
}

// The model calls the task's own MCP tools (no shell, no escalation): Codex runs them without
// a question, the model gets their real answers and the link lands on the phone.
TEST_F(CodexToolsRoadTest, ACodexTaskCallsItsOwnTools) {
  namespace peer = mobrel::connectors::codex::testing::peer;
  const std::string server = "mobrel";
  secrets.insert("list and share the docs");
  // The script goes by what the request holds, not by its index. No tool output yet: list the
  // shares. Output without the "Shared with" text: share the link. Both outputs present: answer
  // with them word for word, which is how the tools' replies end up in the task's last message,
  // where the test reads them.
  setModelScript([server](const Request& request, std::size_t) {
    const auto body = request.json();
    const auto answers = peer::toolOutputText(body);
    if (!peer::hasToolOutput(body)) return peer::mcpToolCall("call_list", server, "list_shares", kit::JSONValue::object());
    if (answers.find("Shared with the user's phone") == std::string::npos) {
      return peer::mcpToolCall("call_link", server, "share_link",
                               kit::JSONValue::object({{"url", "https://example.com/docs"}, {"title", "Docs"}}));
    }
    return FakeModelServer::textAnswer(answers);
  });
  const auto taskId = startTask("list and share the docs");
  waitUntil([&] { return sharedLink(view, taskId) != nullptr; }, "the shared link on the phone");
  EXPECT_EQ(sharedLink(view, taskId)->url, "https://example.com/docs");
  EXPECT_EQ(sharedLink(view, taskId)->title, "Docs");
  waitForStatus(taskId, TaskStatus::completed);
  const auto answers = view.task(taskId)->lastMessage.value_or("");
  EXPECT_NE(answers.find("Nothing has been shared from this task yet."), std::string::npos) << answers;
  EXPECT_NE(answers.find("Shared with the user's phone: \"Docs\" (example.com)."), std::string::npos) << answers;
  EXPECT_TRUE(view.notices.empty() || std::none_of(view.notices.begin(), view.notices.end(), [](const protocol::Notify& n) {
                return n.category == protocol::Notify::Category::taskApproval;
              })) << "nothing asked the phone";
}

// A preview's command runs outside Codex's sandbox: the phone allows it first, unless the
// project is auto-approved. The program it names is the file that starts.
TEST_F(CodexToolsRoadTest, APreviewCommandWaitsForThePhone) {
  namespace peer = mobrel::connectors::codex::testing::peer;
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << python << " is missing";
  // Two ports, because the first preview's server may still hold its own when the second one
  // starts.
  const int first = freePort();
  const int second = freePort();
  const auto script = project / "serve-site";
  // The marker file is written before the server starts, so its presence shows that the command
  // ran. The exec turns the shell into the server process itself, and the temporary stream is
  // closed at the end of this statement, before the script is run.
  std::ofstream(script) << "#!/bin/sh\ntouch started.txt\nexec " << python << " -m http.server \"$1\" --bind 127.0.0.1\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto command = [](int port) { return "./serve-site " + std::to_string(port); };
  setModelScript([command, first, second](const Request& request, std::size_t) {
    const auto body = request.json();
    if (peer::hasToolOutput(body)) return FakeModelServer::textAnswer(peer::toolOutputText(body));
    // The longer prompt is the one searched for, since "start the site" also occurs inside "start
    // the site again". The first task therefore gets the first port and the second task the
    // second.
    const int port = request.body.find("start the site again") != std::string::npos ? second : first;
    const auto arguments = kit::JSONValue::object({{"port", port}, {"command", command(port)}});
    return peer::mcpToolCall("call_preview", "mobrel", "share_preview", arguments);
  });
  const auto taskId = startTask("start the site");
  const auto question = awaitTheToolRequest(taskId);
  // Checked while the question is still open: once allowed, the command may run at any moment.
  EXPECT_FALSE(std::filesystem::exists(project / "started.txt")) << "nothing runs before the phone allows it";
  EXPECT_EQ(question.summary, "启动预览命令：" + command(first));
  // The folder, the port, the search path the tool sent and the program it picks, then the
  // command, last, whole.
  const std::string detail = question.detail.value_or("");
  EXPECT_TRUE(detail.starts_with("工作目录：" + project.string() + "\n端口：" + std::to_string(first) + "\n搜索路径："))
      << detail;
  // The script's own interpreter, from its "#!" line, is named with it.
  EXPECT_NE(detail.find("\n程序：" + script.string() + "（由 /bin/sh"), std::string::npos) << detail;
  EXPECT_TRUE(detail.ends_with("\n命令：" + command(first))) << detail;
  answer(taskId, question, protocol::CommandApprove::Decision::allow);
  waitUntil([&] { return artifactOfKind(view, taskId, protocol::ArtifactKind::preview) != nullptr; }, "the preview on the phone");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(project / "started.txt"); })) << "the allowed command ran";
  waitForStatus(taskId, TaskStatus::completed);

  // Auto-approved: the command starts at once.
  std::filesystem::remove(project / "started.txt");
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::codex;
  payload.projectPath = project.string();
  payload.prompt = "start the site again";
  payload.autoApprove = true;
  // Has to stand before the payload is moved into the command, after which the prompt can no
  // longer be relied on.
  secrets.insert(payload.prompt);
  const auto& started = resultOf(send(phone->command(std::move(payload))));
  ASSERT_TRUE(started.ok && started.taskId) << started.error.value_or("");
  // No one answers a question here, so a command that waited for the phone would keep this turn
  // from completing.
  waitForStatus(*started.taskId, TaskStatus::completed);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(project / "started.txt"); })) << "the command ran at once";
  EXPECT_EQ(view.task(*started.taskId)->pendingRequest, std::nullopt);
  EXPECT_NE(artifactOfKind(view, *started.taskId, protocol::ArtifactKind::preview), nullptr);
}

class ClaudeToolsRoadTest : public RoadTest {
 protected:
  // The executable is looked up first, so a machine without it skips before the base fixture is
  // set up. The base SetUp then has to run before the environment is built, because the address of
  // the fake model goes into it, and the environment has to be complete before the agent starts.
  void SetUp() override {
    claude = mobrel::testing::pinnedClaudeExecutable();
    if (!claude) GTEST_SKIP() << "the pinned Claude Code is not installed: run scripts/setup, or set MOBREL_CLAUDE_BINARY";
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& [name, value] : mobrel::testing::claudePeerEnvironment(home, messages::baseURL(*model))) {
      // HOME and PATH are left out, so the agent keeps the values it has from elsewhere.
      if (name != "HOME" && name != "PATH") extraAgentEnvironment[name] = value;
    }
    extraAgentEnvironment["MOBREL_CLAUDE_BINARY"] = *claude;
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    // The first snapshot shows that the agent is connected and reporting, so a test does not send
    // a command to an agent that is still starting.
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  std::optional<std::string> claude;
};

TEST_F(ClaudeToolsRoadTest, AClaudeTaskSharesALinkThroughTheMCPServer) {
  // A request that ends with a tool result gets the closing text; one that does not gets the tool
  // call. Claude Code names an MCP tool by its server and its own name, here share_link on the
  // server mobrel.
  setModelScript(messages::messagesScript([](const Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) return messages::textAnswer("shared it");
    return messages::toolUse("toolu_share", "mcp__mobrel__share_link",
                             R"({"url":"https://example.com/claude","title":"From Claude"})");
  }));
  const auto taskId = startClaudeTask("share a link from claude");
  waitUntil([&] { return sharedLink(view, taskId) != nullptr; }, "the link Claude shared on the phone");
  const auto* link = sharedLink(view, taskId);
  EXPECT_EQ(link->url, "https://example.com/claude");
  EXPECT_EQ(link->title, "From Claude");
  waitForStatus(taskId, TaskStatus::completed);
}

// Claude Code is allowed every `mobrel` tool, but a preview's command still waits for the phone;
// refused there, it does not run and the tool says why.
TEST_F(ClaudeToolsRoadTest, APreviewCommandWaitsForThePhone) {
  const std::string command = "touch started.txt && exec sleep 600";
  // The JSON is put together by hand, which works because the command holds no quote or backslash.
  // With port 4000 it reads {"port":4000,"command":"touch started.txt && exec sleep 600"}.
  const std::string input = R"({"port":)" + std::to_string(freePort()) + R"(,"command":")" + command + R"("})";
  setModelScript(messages::messagesScript([input](const Request& request, std::size_t) {
    if (messages::endsWithToolResult(request)) return messages::textAnswer("done");
    return messages::toolUse("toolu_preview", "mcp__mobrel__share_preview", input);
  }));
  const auto taskId = startClaudeTask("start the site from claude");
  const auto question = awaitTheToolRequest(taskId);
  EXPECT_FALSE(std::filesystem::exists(project / "started.txt")) << "nothing runs before the phone answers";
  // The question is a copy, so its summary can still be checked after the answer is sent. The
  // refusal comes back to the model as a tool result, the script answers "done", and the task ends
  // as completed, not failed.
  answer(taskId, question, protocol::CommandApprove::Decision::deny);
  EXPECT_EQ(question.summary, "启动预览命令：" + command);
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_FALSE(std::filesystem::exists(project / "started.txt")) << "a refused command does not run";
  EXPECT_EQ(artifactOfKind(view, taskId, protocol::ArtifactKind::preview), nullptr);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
