#include "connectors/acp/acp_session_archive.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::TempDirectory;
using protocol::TaskRecord;

const auto kNow = std::chrono::system_clock::from_time_t(1773144000);  // 2026-03-10T12:00:00Z

TaskRecord record(std::string id, std::string updatedAt) {
  TaskRecord r{};
  r.id = std::move(id);
  r.source = protocol::TaskSource::acp;
  r.title = "t";
  r.status = protocol::TaskStatus::completed;
  r.updatedAt = std::move(updatedAt);
  r.startedAt = r.updatedAt;
  r.lastMessage = "secret words";
  r.connectorId = "a";
  return r;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AcpSessionArchive, InMemoryWithoutURL) {
  AcpSessionArchive archive(std::nullopt, [] { return kNow; });
  archive.record("a", record("acp:a:1", "2026-03-10T11:00:00Z"));
  ASSERT_EQ(archive.records("a").size(), 1u);
  EXPECT_FALSE(archive.records("a")[0].lastMessage);
  EXPECT_TRUE(archive.records("other").empty());
}

TEST(AcpSessionArchive, OrdersCapsPrunesAndRoundTrips) {
  TempDirectory dir("acp-archive");
  const auto url = dir.path() / "acp-sessions.json";
  {
    AcpSessionArchive archive(url, [] { return kNow; });
    archive.record("b", record("acp:b:old", "2026-03-03T11:59:59Z"));  // 7 days and 1 s: pruned by the next record
    archive.record("a", record("acp:a:1", "2026-03-10T10:00:00Z"));
    archive.record("a", record("acp:a:2", "2026-03-10T11:00:00Z"));
    archive.record("a", record("acp:a:1", "2026-03-09T10:00:00Z"));  // replaces, even older
    archive.record("a", record("acp:a:frac", "2026-01-01T00:00:00.5Z"));  // never aged out
  }
  const std::string text = readFile(url);
  EXPECT_EQ(text.find("lastMessage"), std::string::npos);
  EXPECT_EQ(text.find("\"b\""), std::string::npos);
  AcpSessionArchive again(url, [] { return kNow; });
  auto list = again.records("a");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "acp:a:2");
  EXPECT_EQ(list[1].id, "acp:a:1");
  EXPECT_EQ(list[2].id, "acp:a:frac");
}

TEST(AcpSessionArchive, KeepsTheNewest200) {
  AcpSessionArchive archive(std::nullopt, [] { return kNow; });
  for (int i = 0; i < 200; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-03-10T10:%02d:%02dZ", i / 60, i % 60);
    archive.record("a", record("acp:a:" + std::to_string(i), stamp));
  }
  archive.record("a", record("acp:a:oldest", "2026-03-10T09:00:00Z"));
  auto list = archive.records("a");
  EXPECT_EQ(list.size(), 200u);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const TaskRecord& r) { return r.id == "acp:a:oldest"; }));
}

TEST(AcpSessionArchive, RemoveRecordsWritesOnlyWhenSomethingGoes) {
  TempDirectory dir("acp-archive");
  const auto url = dir.path() / "acp-sessions.json";
  AcpSessionArchive archive(url, [] { return kNow; });
  archive.record("a", record("acp:a:1", "2026-03-10T10:00:00Z"));
  std::filesystem::remove(url);
  archive.removeRecords("a", {"acp:a:none"});
  EXPECT_FALSE(std::filesystem::exists(url));
  archive.removeRecords("a", {"acp:a:1"});
  EXPECT_EQ(readFile(url), "{}");
}

TEST(AcpSessionArchive, AnUndecodableFileIsSetAsideNotLost) {
  TempDirectory dir("acp-archive");
  const auto url = dir.path() / "acp-sessions.json";
  const std::string damaged = R"({"a":[{"id":"acp:a:1"}]})";
  std::ofstream(url) << damaged;
  AcpSessionArchive archive(url, [] { return kNow; });
  EXPECT_TRUE(archive.records("a").empty());
  EXPECT_EQ(readFile(url), damaged);  // untouched until the next save
  archive.record("a", record("acp:a:2", "2026-03-10T10:00:00Z"));
  EXPECT_EQ(readFile(dir.path() / "acp-sessions.json.corrupt"), damaged);
  EXPECT_NE(readFile(url).find("acp:a:2"), std::string::npos);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
