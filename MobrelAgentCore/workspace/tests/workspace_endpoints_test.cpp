#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"

#include "MobrelAgentCore/git/tests/git_test_support.hpp"
#include "MobrelAgentCore/workspace/tests/workspace_test_support.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using gittest::gitIn;
using gittest::read;
using gittest::write;
using protocol::WorkspaceFailure;
using Code = WorkspaceFailure::Code;

protocol::PairKey testKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(3);
  return protocol::PairKey(raw);
}

using testing::standardBase64;

class WorkspaceEndpointsTest : public gittest::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    if (IsSkipped()) return;
    sealing->configure("agent-7", testKey());
    endpoints = std::make_unique<WorkspaceEndpoints>(workspacetest::realParts(root, sealing, arm, [this] {
      return protocol::WorkspaceStatus{.features = std::vector<std::string>{"files"},
                                       .armed = arm->isArmed(),
                                       .home = (root / "home").string(),
                                       .platform = "linux"};
    }));
  }

  WorkspaceHTTPResponse route(std::string method, std::string path, std::string body = {}) {
    return await([&]() -> kit::Awaitable<WorkspaceHTTPResponse> {
      co_return co_await endpoints->route({.method = method, .path = path, .body = body});
    });
  }
  // Posts a sealed request and opens the sealed reply.
  std::string post(std::string_view path, const boost::json::value& record, bool withChannel = true) {
    const auto sealed = phone.seal(path, record, withChannel);
    const auto response = route("POST", std::string(path), sealed.body);
    const auto* json = std::get_if<WorkspaceHTTPResponse::JSON>(&response.value);
    if (!json) {
      const auto* t = std::get_if<WorkspaceHTTPResponse::Text>(&response.value);
      ADD_FAILURE() << "not a JSON reply: " << (t ? t->message : "stream");
      return {};
    }
    return phone.openReply(json->body, sealed);
  }
  std::optional<WorkspaceFailure> failureOf(std::string_view path, const boost::json::value& record) {
    return protocol::WorkspaceReply::probe(post(path, record));
  }
  std::string streamOf(const WorkspaceHTTPResponse& response) {
    const auto* stream = std::get_if<WorkspaceHTTPResponse::Stream>(&response.value);
    if (!stream) {
      ADD_FAILURE() << "not a stream";
      return {};
    }
    std::string all;
    await([&]() -> kit::Awaitable<void> {
      co_await stream->writer([&](protocol::Bytes block) -> kit::Awaitable<bool> {
        all.append(protocol::asText(block));
        co_return true;
      });
    });
    return all;
  }

  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::unique_ptr<WorkspaceEndpoints> endpoints;
  testing::WorkspacePhone phone{"agent-7", testKey()};
};

TEST_F(WorkspaceEndpointsTest, RefusalsComeAsPlainText) {
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string message;
  };
  const auto replayed = phone.seal("/fs/list", boost::json::object{{"path", root.string()}});
  ASSERT_TRUE(std::holds_alternative<WorkspaceHTTPResponse::JSON>(route("POST", "/fs/list", replayed.body).value));
  const std::vector<Case> cases = {
      {"GET of a file route", "GET", "/fs/list", "", 405, "method not allowed"},
      {"PUT of a write", "PUT", "/fs/write", "", 405, "method not allowed"},
      {"not sealed", "POST", "/fs/list", R"({"path":"/"})", 403, "rejected"},
      {"replayed", "POST", "/fs/list", replayed.body, 403, "rejected"},
      {"sealed for another path", "POST", "/fs/read", phone.seal("/fs/list").body, 403, "rejected"},
      {"no channel on a file route", "POST", "/fs/list",
       phone.seal("/fs/list", boost::json::object{{"path", "/"}}, false).body, 403, "rejected"},
      {"unknown file route", "POST", "/fs/chmod", phone.seal("/fs/chmod").body, 501, "unsupported"},
      {"terminals absent", "POST", "/term/list", phone.seal("/term/list").body, 501, "unsupported"},
  };
  for (const auto& c : cases) {
    const auto response = route(c.method, c.path, c.body);
    const auto* t = std::get_if<WorkspaceHTTPResponse::Text>(&response.value);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->status, c.status) << c.name;
    EXPECT_EQ(t->message, c.message) << c.name;
  }
  sealing->configure(std::nullopt, std::nullopt);
  const auto unpaired = route("GET", "/status");
  ASSERT_TRUE(std::holds_alternative<WorkspaceHTTPResponse::Text>(unpaired.value));
  EXPECT_EQ(std::get<WorkspaceHTTPResponse::Text>(unpaired.value).message, WorkspaceEndpoints::pairingNeeded);
}

TEST_F(WorkspaceEndpointsTest, StaleRequestsAndAFullChannelTableAreRefused) {
  const auto threeMinutesAgo = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() - std::chrono::minutes(3)).time_since_epoch())
        .count();
  };
  testing::WorkspacePhone slow("agent-7", testKey(), threeMinutesAgo);
  const auto stale = route("POST", "/status", slow.seal("/status").body);
  EXPECT_EQ(std::get<WorkspaceHTTPResponse::Text>(stale.value).status, 403);

  for (int i = 0; i < 64; ++i) {
    testing::WorkspacePhone other("agent-7", testKey());
    ASSERT_TRUE(std::holds_alternative<WorkspaceHTTPResponse::JSON>(route("POST", "/status", other.seal("/status").body).value));
  }
  testing::WorkspacePhone late("agent-7", testKey());
  const auto busy = route("POST", "/status", late.seal("/status").body);
  const auto* text = std::get_if<WorkspaceHTTPResponse::Text>(&busy.value);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 503);
  EXPECT_EQ(text->message, "busy");
}

TEST_F(WorkspaceEndpointsTest, AStatusGetWithASealedRequestIsAnsweredForThatRequest) {
  // As the remote-control page asks: the sealed request, with its channel, in the query.
  const auto request = phone.seal("/status");
  ASSERT_TRUE(request.channel);
  const std::string sealedText(boost::json::parse(request.body).at("sealed").as_string());
  const auto get = [&](std::string text) {
    return await([&]() -> kit::Awaitable<WorkspaceHTTPResponse> {
      co_return co_await endpoints->route({.method = "GET", .path = "/status", .query = {{"sealed", text}}});
    });
  };
  const auto reply = get(sealedText);
  const auto* json = std::get_if<WorkspaceHTTPResponse::JSON>(&reply.value);
  ASSERT_TRUE(json);
  const auto status = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(phone.openReply(json->body, request));
  EXPECT_EQ(status.platform, "linux");
  EXPECT_THROW((void)phone.openReply(json->body, testing::WorkspacePhone::Sealed{}), std::exception)
      << "sealed for the request, not under the plain request label";
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"replayed", sealedText}, {"unreadable", "AAAA"}}) {
    const auto refused = get(text);
    const auto* t = std::get_if<WorkspaceHTTPResponse::Text>(&refused.value);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->status, 403) << name;
  }
}

TEST_F(WorkspaceEndpointsTest, RoutesAreClaimedByPathAlone) {
  for (const auto* path : {"/status", "/arm", "/fs/list", "/fs/anything", "/term/list", "/term/x"}) {
    EXPECT_TRUE(endpoints->handles("GET", path)) << path;
  }
  for (const auto* path : {"/term/attach", "/", "/stream", "/index.html", "/fsx"}) {
    EXPECT_FALSE(endpoints->handles("POST", path)) << path;
  }
  EXPECT_FALSE(endpoints->acceptsSocket("/term/attach"));  // no terminals here
}

TEST_F(WorkspaceEndpointsTest, StatusAndArming) {
  const auto get = route("GET", "/status");
  const auto* json = std::get_if<WorkspaceHTTPResponse::JSON>(&get.value);
  ASSERT_TRUE(json);
  const auto status = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
      phone.openReply(json->body, testing::WorkspacePhone::Sealed{}));
  EXPECT_FALSE(status.armed);

  auto armed = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(post("/arm", boost::json::object{{"on", true}}, false));
  EXPECT_TRUE(armed.armed);
  auto disarmed = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(post("/arm", boost::json::object{}));
  EXPECT_FALSE(disarmed.armed);
}

TEST_F(WorkspaceEndpointsTest, ChangingActionsNeedTheArmAndExtendIt) {
  const auto file = (root / "a.txt").string();
  const boost::json::object write{{"path", file}, {"content", standardBase64("hello")}};
  EXPECT_EQ(failureOf("/fs/write", write)->code, Code::locked);
  EXPECT_EQ(failureOf("/fs/mkdir", boost::json::object{{"path", (root / "d").string()}})->code, Code::locked);
  EXPECT_FALSE(fs::exists(file));

  arm->set(true);
  const auto stamp = protocol::ProtocolJSON::decode<protocol::WorkspaceFileStamp>(post("/fs/write", write));
  EXPECT_EQ(stamp.size, 5);
  EXPECT_EQ(read(file), "hello");
  EXPECT_TRUE(arm->isArmed());

  // Lists need no arm.
  arm->set(false);
  const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
      post("/fs/list", boost::json::object{{"path", root.string()}}));
  EXPECT_EQ(listing.path, root.string());
}

TEST_F(WorkspaceEndpointsTest, BadBodiesAndBase64BecomeSealedFailures) {
  arm->set(true);
  const auto file = (root / "b.txt").string();
  write(root / "plain.txt", "p");
  struct Case {
    const char* name;
    std::string path;
    boost::json::object record;
    Code code;
  };
  const std::vector<Case> cases = {
      {"missing content", "/fs/write", {{"path", file}}, Code::invalid},
      {"content not base64", "/fs/write", {{"path", file}, {"content", "a b"}}, Code::invalid},
      {"content too long", "/fs/write", {{"path", file}, {"content", std::string(1'333'337, 'A')}}, Code::tooLarge},
      {"decoded content over the limit", "/fs/write",
       {{"path", file}, {"content", standardBase64(std::string(1'000'001, 'x'))}}, Code::tooLarge},
      {"relative path", "/fs/list", {{"path", "tmp"}}, Code::invalid},
      {"missing folder", "/fs/list", {{"path", (root / "nope").string()}}, Code::notFound},
      {"listing a file", "/fs/list", {{"path", (root / "plain.txt").string()}}, Code::notDirectory},
      {"unknown upload", "/fs/upload/commit", {{"uploadId", "nope"}}, Code::uploadGone},
  };
  for (const auto& c : cases) {
    const auto failure = failureOf(c.path, c.record);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->code, c.code) << c.name;
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WorkspaceEndpointsTest, AReadStreamsSealedPacketsUnderTheirPartLabels) {
  std::string content(600'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write(root / "big.bin", content);
  write(root / "empty.txt", "");

  const auto request = phone.seal("/fs/read", boost::json::object{{"path", (root / "big.bin").string()}});
  const auto read = phone.openReadStream(streamOf(route("POST", "/fs/read", request.body)), request);
  EXPECT_EQ(read.header.size, 600'000);
  EXPECT_EQ(read.header.contentType, "application/octet-stream");
  EXPECT_EQ(read.dataSizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
  EXPECT_EQ(read.content, content);
  EXPECT_EQ(read.end.size, 600'000);

  const auto emptyRequest = phone.seal("/fs/read", boost::json::object{{"path", (root / "empty.txt").string()}});
  const auto empty = phone.openReadStream(streamOf(route("POST", "/fs/read", emptyRequest.body)), emptyRequest);
  EXPECT_TRUE(empty.dataSizes.empty());
  EXPECT_EQ(empty.end.size, 0);
  EXPECT_EQ(empty.header.contentType, "text/plain");

  // A folder is no file to read.
  const auto folder = failureOf("/fs/read", boost::json::object{{"path", root.string()}});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->code, Code::failed);
  EXPECT_EQ(folder->detail, "not a regular file");
}

TEST_F(WorkspaceEndpointsTest, AStreamStopsWhenThePhoneGoesAway) {
  write(root / "big.bin", std::string(1'000'000, 'z'));
  const auto request = phone.seal("/fs/read", boost::json::object{{"path", (root / "big.bin").string()}});
  const auto response = route("POST", "/fs/read", request.body);
  int calls = 0;
  await([&]() -> kit::Awaitable<void> {
    co_await std::get<WorkspaceHTTPResponse::Stream>(response.value).writer([&](protocol::Bytes) -> kit::Awaitable<bool> {
      co_return ++calls < 2;
    });
  });
  EXPECT_EQ(calls, 2);
}

TEST_F(WorkspaceEndpointsTest, ListingsInARepositoryCarryGitMarks) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"src/x/y.c", "int y;\n"}, {"keep.txt", "k\n"}});
  write(repo / "a.txt", "changed\n");
  write(repo / "n.txt", "new\n");
  write(repo / "src/x/y.c", "int z;\n");
  write(repo / "newdir/inner.txt", "i\n");
  const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
      post("/fs/list", boost::json::object{{"path", repo.string()}}));
  EXPECT_EQ(listing.repoRoot, repo.string());
  std::map<std::string, std::optional<std::string>> marks;
  for (const auto& entry : listing.entries) marks[entry.name] = entry.git;
  EXPECT_EQ(marks["a.txt"], "M");
  EXPECT_EQ(marks["n.txt"], "?");
  EXPECT_EQ(marks["src"], "M");
  EXPECT_EQ(marks["newdir"], "?");
  EXPECT_EQ(marks["keep.txt"], std::nullopt);
  // Folders first.
  ASSERT_GE(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].kind, protocol::WorkspaceEntry::Kind::dir);

  const auto outside = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
      post("/fs/list", boost::json::object{{"path", (root / "home").string()}}));
  EXPECT_FALSE(outside.repoRoot);
}

TEST_F(WorkspaceEndpointsTest, AnUploadLandsInChunksAndNeverReplaces) {
  arm->set(true);
  write(root / "photo.jpg", "old");
  const auto started = protocol::ProtocolJSON::decode<protocol::WorkspaceUploadStarted>(
      post("/fs/upload/begin", boost::json::object{{"dir", root.string()}, {"name", "photo.jpg"}, {"size", 6}}));
  const auto chunk = [&](std::int64_t offset, std::string_view bytes) {
    return post("/fs/upload/chunk", boost::json::object{{"uploadId", started.uploadId},
                                                        {"offset", offset},
                                                        {"bytes", standardBase64(bytes)}});
  };
  EXPECT_EQ(protocol::ProtocolJSON::decode<protocol::WorkspaceUploadProgress>(chunk(0, "abc")).received, 3);
  EXPECT_EQ(protocol::WorkspaceReply::probe(chunk(5, "x"))->detail, "offset 5 != received 3");
  EXPECT_EQ(protocol::WorkspaceReply::probe(post("/fs/upload/commit", boost::json::object{{"uploadId", started.uploadId}}))
                ->detail,
            "incomplete");
  EXPECT_EQ(protocol::ProtocolJSON::decode<protocol::WorkspaceUploadProgress>(chunk(3, "def")).received, 6);
  const auto committed = protocol::ProtocolJSON::decode<protocol::WorkspaceCommitted>(
      post("/fs/upload/commit", boost::json::object{{"uploadId", started.uploadId}}));
  EXPECT_EQ(committed.path, (root / "photo 2.jpg").string());
  EXPECT_EQ(read(root / "photo 2.jpg"), "abcdef");
  EXPECT_EQ(read(root / "photo.jpg"), "old");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
