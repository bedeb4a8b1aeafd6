/*
 * Checks when a reading of changes is uploaded again and when an earlier upload is reused. A
 * scripted git supplies the readings, and the uploader, clock, credentials and id maker are
 * lambdas over the fixture's fields, so a test steers the service by assigning to those fields
 * between calls. The ids "id1", "id2" and so on count the uploads: the same id back means that
 * nothing was sent.
 */
#include "MobrelAgentCore/git/working_changes_service.hpp"
#include "MobrelAgentCore/git/tests/git_test_support.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <gmock/gmock.h>

namespace mobrel::core::gittest {
namespace MOBREL_UNITY_ID {

using Clock = std::chrono::system_clock;

// A git that answers a reading from a list of changed paths, without a repository.
struct ScriptedGit {
  std::vector<std::string> changed;  // modified paths

  // The lambda holds `this`, so the object must stay where it is for as long as the service uses
  // the runner. A change to `changed` takes effect at the next call.
  GitRunner runner() {
    return [this](std::vector<std::string> arguments, std::string) -> kit::Awaitable<GitOutput> {
      const auto has = [&](std::string_view word) {
        return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
      };
      GitOutput out;
      if (has("--is-inside-work-tree")) out.standardOutput = "true\n";
      else if (has("symbolic-ref")) out.standardOutput = "main\n";
      else if (has("config")) out.status = 1;
      else if (has("--raw")) {
        // The NUL is added as a string of length one, since the literal "\0" would append nothing.
        for (const auto& path : changed) out.standardOutput += ":100644 100644 0 0 M" + std::string(1, '\0') + path + '\0';
        for (const auto& path : changed) out.standardOutput += "1\t1\t" + path + '\0';
        // The extra NUL closes the line counts; no patch follows it.
        out.standardOutput += '\0';
      }
      co_return out;
    };
  }
};

class ServiceTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    // The lambdas read the fields when they are called, not when the service is created. The
    // relay's id is made to differ from the service's own, and the tests expect the latter back.
    service = WorkingChangesService::create(WorkingChangesService::Options{
        .reader = {.run = git.runner(), .now = [this] { return now; }},
        .uploader = [this](std::string id, std::string bytes, std::string contentType)
            -> kit::Awaitable<protocol::ArtifactUploadResponse> {
          uploads.push_back({id, bytes, contentType});
          co_return protocol::ArtifactUploadResponse{.id = "relay-" + id, .size = static_cast<std::int64_t>(bytes.size()),
                                                     .expiresAt = expiresAt};
        },
        .credentials = [this]() -> kit::Awaitable<std::optional<RelayCredentials>> { co_return credentials; },
        .now = [this] { return now; },
        .makeId = [this] { return "id" + std::to_string(++made); },
        .executor = io.get_executor(),
    });
  }
  // Gives the upload's id, or "" when there was nothing to upload. "/project" need not exist
  // because the scripted git ignores the directory.
  std::string upload(std::optional<kit::ManagedWorktree> worktree = std::nullopt) {
    return await([&] { return service->uploadChanges("/project", worktree); });
  }

  struct Upload {
    std::string id, bytes, contentType;
  };
  ScriptedGit git;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::string expiresAt = "2023-11-14T23:13:20Z";  // an hour after `now`
  std::optional<RelayCredentials> credentials = RelayCredentials{.relayURL = "http://127.0.0.1:1", .agentId = "a"};
  std::vector<Upload> uploads;
  int made = 0;
  std::shared_ptr<WorkingChangesService> service;
};

TEST_F(ServiceTest, NoChangesUploadNothing) {
  EXPECT_EQ(upload(), "");
  EXPECT_TRUE(uploads.empty());
}

TEST_F(ServiceTest, TheSameReadingIsUploadedOnceAndItsBodyIsTheRecord) {
  git.changed = {"a.txt"};
  EXPECT_EQ(upload(), "id1");
  // Moves generatedAt of the next reading, and with it the encoded body, while the changes stay
  // the same.
  now += std::chrono::minutes(1);
  EXPECT_EQ(upload(), "id1") << "the time of the reading is not part of its fingerprint";
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].contentType, "application/json");
  const auto record = protocol::ProtocolJSON::decode<protocol::WorkingChanges>(uploads[0].bytes);
  EXPECT_EQ(record.files.at(0).path, "a.txt");
  EXPECT_EQ(record.directory, "/project");
}

TEST_F(ServiceTest, ANewReadingAnotherPairingAnotherTargetOrANearExpiryUploadAgain) {
  git.changed = {"a.txt"};
  EXPECT_EQ(upload(), "id1");
  git.changed = {"a.txt", "b.txt"};
  EXPECT_EQ(upload(), "id2");
  credentials->agentToken = "another pairing";
  EXPECT_EQ(upload(), "id3");
  // The same files measured against a base branch make a different record, so it needs its own
  // upload; asking once more reuses it.
  EXPECT_EQ(upload(kit::ManagedWorktree{.baseBranch = "main"}), "id4");
  EXPECT_EQ(upload(kit::ManagedWorktree{.baseBranch = "main"}), "id4");
  // The relay would still hold the upload for nine minutes, which is too short to hand its id out
  // again.
  now += std::chrono::minutes(51);  // nine minutes left on the relay
  EXPECT_EQ(upload(), "id5");
  EXPECT_EQ(uploads.size(), 5u);
}

TEST_F(ServiceTest, AnUnreadableExpiryCountsAsSevenDays) {
  git.changed = {"a.txt"};
  expiresAt = "soon";
  EXPECT_EQ(upload(), "id1");
  // Eleven minutes of the seven days are left and the upload is reused. Two minutes later nine are
  // left and it is not, which puts the margin between the two.
  now += std::chrono::hours(24 * 7) - std::chrono::minutes(11);
  EXPECT_EQ(upload(), "id1");
  now += std::chrono::minutes(2);
  EXPECT_EQ(upload(), "id2");
}

TEST_F(ServiceTest, AReadingOverTenMebibytesIsRefused) {
  // 300 paths of 36'000 bytes make more than 10'800'000 bytes, past the 10'485'760 of ten
  // mebibytes; the message rounds to something over 10.
  for (int i = 0; i < 300; ++i) git.changed.push_back(std::to_string(i) + std::string(36'000, 'p'));
  try {
    upload();
    FAIL() << "no failure";
  } catch (const kit::ConnectorError& error) {
    EXPECT_THAT(error.message(), ::testing::StartsWith("改动太多了（10."));
    EXPECT_THAT(error.message(), ::testing::EndsWith(" MiB），在电脑上看吧"));
  }
  // The size is checked before the uploader is called.
  EXPECT_TRUE(uploads.empty());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::gittest
