// A ToolsService that records its calls and answers from a script, for the MCP server's and
// the command line's tests.
#pragma once

#include "tools/tools_client.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::tools::testing {

class FakeToolsService final : public ToolsService {
 public:
  struct Call {
    std::string operation;
    std::string argument;  // path, url, id, or the preview request's JSON
    std::optional<std::string> title;
  };

  protocol::Artifact artifact{.id = "a1", .kind = protocol::ArtifactKind::file, .title = "Shot", .createdAt = "2026-01-01T00:00:00Z"};
  std::vector<protocol::Artifact> list;
  std::optional<ToolsError> failure;
  std::function<void()> during;  // runs inside every call (to block or delay it)

  protocol::Artifact shareFile(const std::string& path, const std::optional<std::string>& title) override {
    record({"shareFile", path, title});
    return artifact;
  }
  protocol::Artifact shareLink(const std::string& url, const std::optional<std::string>& title) override {
    record({"shareLink", url, title});
    return artifact;
  }
  protocol::Artifact sharePreview(const SharePreviewRequest& request) override {
    record({"sharePreview", request.toJSONText(), request.title});
    return artifact;
  }
  void stopPreview(const std::string& id) override { record({"stopPreview", id, std::nullopt}); }
  std::vector<protocol::Artifact> listShares() override {
    record({"listShares", "", std::nullopt});
    return list;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(Call call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (during) during();
    if (failure) throw *failure;
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace mobrel::tools::testing
