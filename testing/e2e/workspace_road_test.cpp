// The phone's workspace end to end: a real mobrel-agent shares it when the phone turns remote
// control on; the test phone opens the preview tunnel through the test relay, lists the
// project (with its git marks), arms, uploads a file in chunks and reads it back, every
// request and reply sealed under the pairing's remote-control key.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/command_payloads.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::kTestTimeout;

using mobrel::testing::standardBase64;

// Shares a project folder holding one tracked, modified file, so a test can count on a listing
// with exactly one entry until it uploads something. The repository has to be in its final state
// before the agent starts, which is why pairing comes last in the setup.
class WorkspaceRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    withoutCodex = true;
    RoadTest::SetUp();
    // A skip or fatal failure in the base setup only returns from that function, so it has to be
    // checked here before the setup goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    std::ofstream(project / "plan-of-record.md") << "the plan nobody outside may read\n";
    ASSERT_EQ(git({"init", "-q"}), 0);
    ASSERT_EQ(git({"add", "plan-of-record.md"}), 0);
    // The identity is given on the command line, so the commit works without any git configuration
    // for the user.
    ASSERT_EQ(git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "plan"}), 0);
    // Rewriting the file after the commit is what earns it the "M" mark in the listing. The
    // temporary stream closes at the end of the statement, so the text is on disk before the agent
    // starts.
    std::ofstream(project / "plan-of-record.md") << "the plan nobody outside may read, revised\n";
    pairAndStartAgent();
  }


  std::string post(const std::shared_ptr<phone::PreviewPhone>& link, mobrel::testing::WorkspacePhone& workspace,
                   std::string_view path, const boost::json::value& record) {
    return postSealed(*link, workspace, path, record);
  }
};

TEST_F(WorkspaceRoadTest, ThePhoneBrowsesUploadsAndReadsThroughTheSealedTunnel) {
  const std::string upload = "field notes that only the phone and the computer see " + std::string(200'000, 'n');
  // The plan text is cut before ", revised", so it matches both the committed and the rewritten
  // file.
  for (const auto* secret : {"the plan nobody outside may read", "plan-of-record.md", "field notes that only",
                             "uploaded-notes.txt", project.c_str()}) {
    secrets.insert(secret);
  }

  const auto& started = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = true})));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_TRUE(started.artifactId);
  const auto previewId = *started.artifactId;
  // The command's reply does not show that the relay already has the tunnel, so wait for it before
  // opening a link.
  ASSERT_TRUE(eventually([&] { return relay->previewTunnelUp(previewId); }));

  const auto& pairing = phone->pairing();
  auto link = onIo<std::shared_ptr<phone::PreviewPhone>>([&]() -> kit::Awaitable<std::shared_ptr<phone::PreviewPhone>> {
    co_return co_await phone::PreviewPhone::open(io.get_executor(),
                                                 {relay->baseURL(), previewId, pairing.pairId, pairing.clientToken});
  });
  mobrel::testing::WorkspacePhone workspace(pairing.agentId, pairing.key());

  // The status needs no body; it comes sealed all the same.
  const auto status = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
    co_return co_await link->get("/status", kTestTimeout);
  });
  ASSERT_EQ(status.status, 200);
  // A GET carries no sealed request to tie the reply to, so it is opened against an empty Sealed.
  const auto opened = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
      workspace.openReply(status.body, mobrel::testing::WorkspacePhone::Sealed{}));
  EXPECT_TRUE(opened.supports("files"));
  EXPECT_FALSE(opened.armed);

  // Listed, with the project's git marks.
  const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
      post(link, workspace, "/fs/list", boost::json::object{{"path", project.string()}}));
  // The root comes back with symlinks resolved, so the expected path must be made canonical too.
  EXPECT_EQ(listing.repoRoot, fs::canonical(project).string());
  // The folder also contains .git, which the listing leaves out. This is an ASSERT because the
  // next lines index the first entry.
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "plan-of-record.md");
  EXPECT_EQ(listing.entries[0].git, "M");

  // Written: refused until armed, then an upload in two chunks.
  const auto locked = protocol::WorkspaceReply::probe(post(
      link, workspace, "/fs/upload/begin",
      boost::json::object{{"dir", project.string()}, {"name", "uploaded-notes.txt"}, {"size", 1}}));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->code, protocol::WorkspaceFailure::Code::locked);
  EXPECT_TRUE(protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
                  post(link, workspace, "/arm", boost::json::object{{"on", true}}))
                  .armed);
  const auto begun = protocol::ProtocolJSON::decode<protocol::WorkspaceUploadStarted>(post(
      link, workspace, "/fs/upload/begin",
      boost::json::object{{"dir", project.string()},
                          {"name", "uploaded-notes.txt"},
                          {"size", static_cast<std::int64_t>(upload.size())}}));
  // The text is 53 + 200000 = 200053 bytes, so the first chunk holds 100026 bytes and the second
  // 100027. The uneven split catches a mix-up of offset and length.
  const auto half = upload.size() / 2;
  post(link, workspace, "/fs/upload/chunk",
       boost::json::object{{"uploadId", begun.uploadId}, {"offset", 0}, {"bytes", standardBase64(upload.substr(0, half))}});
  const auto progress = protocol::ProtocolJSON::decode<protocol::WorkspaceUploadProgress>(post(
      link, workspace, "/fs/upload/chunk",
      boost::json::object{{"uploadId", begun.uploadId},
                          {"offset", static_cast<std::int64_t>(half)},
                          {"bytes", standardBase64(upload.substr(half))}}));
  // The count is the running total, 200053, and not the size of the last chunk. It therefore also
  // covers the first chunk, whose reply is not looked at.
  EXPECT_EQ(progress.received, static_cast<std::int64_t>(upload.size()));
  const auto committed = protocol::ProtocolJSON::decode<protocol::WorkspaceCommitted>(
      post(link, workspace, "/fs/upload/commit", boost::json::object{{"uploadId", begun.uploadId}}));
  EXPECT_EQ(fileText(committed.path), upload);

  // Read back as a stream of sealed packets.
  const auto readRequest = workspace.seal("/fs/read", boost::json::object{{"path", committed.path}});
  const auto streamed = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
    co_return co_await link->fetch("POST", "/fs/read", {}, readRequest.body, kTestTimeout);
  });
  // A stream that was cut off must fail here, before its packets are opened.
  ASSERT_TRUE(streamed.ended);
  const auto read = workspace.openReadStream(streamed.body, readRequest);
  EXPECT_EQ(read.content, upload);
  EXPECT_EQ(read.end.size, static_cast<std::int64_t>(upload.size()));

  // A replayed request is refused in the clear, with nothing opened.
  const auto replay = workspace.seal("/fs/list", boost::json::object{{"path", project.string()}});
  for (int i = 0; i < 2; ++i) {
    const auto response = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
      co_return co_await link->fetch("POST", "/fs/list", {}, replay.body, kTestTimeout);
    });
    EXPECT_EQ(response.status, i == 0 ? 200 : 403);
  }

  onIo<void>([&]() -> kit::Awaitable<void> { co_await link->shutDown(); });
  const auto& stopped = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = false})));
  EXPECT_TRUE(stopped.ok) << stopped.error.value_or("");
  // The reply to the stop can arrive before the relay sees the tunnel go, hence the wait.
  EXPECT_TRUE(eventually([&] { return !relay->previewTunnelUp(previewId); }));
}

// The test itself sends no remote control or arm command; it only runs the phone tool and checks
// its output, exit status and the resulting file.
TEST_F(WorkspaceRoadTest, ThePhoneToolBrowsesPutsAndCats) {
  const std::string state = (root / "tool-phone" / "pairing.json").string();
  // The tool acts as the already paired phone by loading this saved pairing, so it has to be
  // written before the first run.
  phone->pairing().save(state);
  const std::string text = "a note carried by the phone tool\n";
  secrets.insert("a note carried by the phone tool");
  secrets.insert("tool-note.txt");
  std::ofstream(root / "tool-note.txt") << text;

  const auto put = runPhoneTool({"--state", state, "put", (root / "tool-note.txt").string(), project.string()});
  ASSERT_EQ(put.status, 0) << put.out;
  EXPECT_NE(put.out.find("\"uploaded\":\"" + (project / "tool-note.txt").string() + "\""), std::string::npos) << put.out;
  EXPECT_EQ(fileText(project / "tool-note.txt"), text);

  const auto listed = runPhoneTool({"--state", state, "ls", project.string()});
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("\"name\":\"tool-note.txt\""), std::string::npos) << listed.out;
  // The search covers the whole output, but the plan file is marked "M", so only the new untracked
  // note can supply the "?".
  EXPECT_NE(listed.out.find("\"git\":\"?\""), std::string::npos) << listed.out;

  const auto shown = runPhoneTool({"--state", state, "cat", (project / "tool-note.txt").string()});
  ASSERT_EQ(shown.status, 0) << shown.out;
  // Compared whole, so cat may print nothing besides the file's content.
  EXPECT_EQ(shown.out, text);
  EXPECT_EQ(runPhoneTool({"--state", state, "cat", (project / "missing").string()}).status, 1);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
