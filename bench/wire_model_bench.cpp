// Typed coding of a large snapshot against Boost.JSON's untyped parse and serialize of the
// same bytes. The goal: typed encode plus decode within twice Boost.JSON's parse plus
// serialize.
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/snapshot.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>

namespace MOBREL_UNITY_ID {

using namespace mobrel::protocol;

Snapshot makeSnapshot(int taskCount) {
  Snapshot s;
  s.seq = 42;
  s.generatedAt = "2025-03-01T08:05:09Z";
  AgentInfo agent{.agentId = "agent-7f3a9c",
                  .name = "Studio Mac",
                  .platform = AgentPlatform::macos,
                  .online = true,
                  .lastSeenAt = "2025-03-01T08:05:09Z",
                  .appVersion = "1.4.0",
                  .connectors = {},
                  .worktrees = true,
                  .capabilities = HostCapabilities{.remoteControl = true, .previews = true},
                  .canRemoveProjects = true};
  for (auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::pi}) {
    agent.connectors.push_back(ConnectorInfo{
        .kind = kind,
        .displayName = std::string(toRawValue(kind)),
        .available = true,
        .enabled = true,
        .status = ConnectorInfo::Status::ok,
        .taskCount = taskCount / 3,
        .canStartTask = true,
        .models = std::vector{ModelOption{.id = "gpt-5",
                                          .displayName = "GPT-5",
                                          .efforts = std::vector<std::string>{"low", "medium", "high"},
                                          .defaultEffort = "medium"}}});
  }
  s.agents.push_back(std::move(agent));
  for (int i = 0; i < taskCount; ++i) {
    const std::string n = std::to_string(i);
    TaskRecord t{.id = "codex:019a3c2e-7b1d-7f00-8e21-" + n,
                 .agentId = "agent-7f3a9c",
                 .source = TaskSource::codex,
                 .title = "Refactor the session store and add tests " + n,
                 .projectPath = "/Users/me/Projects/app-" + std::to_string(i % 20),
                 .projectName = "app-" + std::to_string(i % 20),
                 .status = TaskStatus::waitingApproval,
                 .lastMessage = "I will run the test suite now to check that nothing else broke, then commit.",
                 .pendingRequest =
                     PendingRequest{.id = "req-" + n,
                                    .kind = PendingRequest::Kind::command,
                                    .summary = "Run npm test",
                                    .detail = "npm test -- --runInBand --coverage",
                                    .questions = std::vector{PendingQuestion::make(
                                        "q1", "Allow this command?", "Approval", false,
                                        {{.label = "Allow", .description = "Run it once"}, {.label = "Deny"}})}},
                 .origin = TaskOrigin::watch,
                 .controllable = true,
                 .startedAt = "2025-03-01T08:05:09Z",
                 .updatedAt = "2025-03-01T08:15:42Z",
                 .artifacts = std::vector{Artifact{.id = "art-img-" + n,
                                                   .kind = ArtifactKind::image,
                                                   .title = "screenshot.png",
                                                   .createdAt = "2025-03-01T08:10:00Z",
                                                   .contentType = "image/png",
                                                   .size = 183'204,
                                                   .expiresAt = "2025-03-08T08:10:00Z"},
                                          Artifact{.id = "art-vid-" + n,
                                                   .kind = ArtifactKind::video,
                                                   .title = "recording.mp4",
                                                   .createdAt = "2025-03-01T08:12:00Z",
                                                   .contentType = "video/mp4",
                                                   .size = 4'120'334,
                                                   .expiresAt = "2025-03-08T08:12:00Z",
                                                   .posterId = "art-img-" + n,
                                                   .duration = 12.48},
                                          Artifact{.id = "prev-" + n,
                                                   .kind = ArtifactKind::preview,
                                                   .title = "localhost:5173",
                                                   .createdAt = "2025-03-01T08:13:00Z",
                                                   .port = 5173,
                                                   .expiresAt = "2025-03-01T09:13:00Z"}},
                 .outsideProject = false,
                 .model = "gpt-5",
                 .effort = "high",
                 .autoApprove = false};
    s.tasks.push_back(std::move(t));
  }
  for (int i = 0; i < 20; ++i) {
    s.projects.push_back(Project{.agentId = "agent-7f3a9c",
                                 .path = "/Users/me/Projects/app-" + std::to_string(i),
                                 .name = "app-" + std::to_string(i),
                                 .lastUsedAt = "2025-03-01T08:15:42Z",
                                 .pinned = i < 3});
  }
  for (int i = 0; i < 20; ++i) {
    s.recentResults.push_back(CommandResult{.commandId = "cmd-" + std::to_string(i),
                                            .ok = i % 4 != 0,
                                            .error = i % 4 == 0 ? std::optional<std::string>("not signed in")
                                                                : std::nullopt,
                                            .finishedAt = "2025-03-01T08:15:42Z",
                                            .diagnosis = i % 4 == 0 ? std::optional(FailureDiagnosis::notSignedIn())
                                                                    : std::nullopt});
  }
  return s;
}

const Snapshot& snapshot() {
  static const Snapshot s = makeSnapshot(1000);
  return s;
}

const std::string& snapshotText() {
  static const std::string text = ProtocolJSON::encode(snapshot());
  return text;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(snapshotText().size()));
}

void BM_SnapshotTypedEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ProtocolJSON::encode(snapshot()));
  setBytes(state);
}

void BM_SnapshotTypedDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ProtocolJSON::decode<Snapshot>(snapshotText()));
  setBytes(state);
}

void BM_SnapshotTypedEncodeDecode(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = ProtocolJSON::encode(snapshot());
    benchmark::DoNotOptimize(ProtocolJSON::decode<Snapshot>(text));
  }
  setBytes(state);
}

void BM_SnapshotBoostParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(snapshotText()));
  setBytes(state);
}

void BM_SnapshotBoostSerialize(benchmark::State& state) {
  const boost::json::value tree = boost::json::parse(snapshotText());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(tree));
  setBytes(state);
}

void BM_SnapshotBoostParseSerialize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(snapshotText())));
  setBytes(state);
}

BENCHMARK(BM_SnapshotTypedEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotTypedDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotTypedEncodeDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotBoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotBoostSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotBoostParseSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
