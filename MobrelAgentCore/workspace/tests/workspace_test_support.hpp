// Shared pieces of the workspace tests.
#pragma once

#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"
#include "MobrelProtocol/workspace_records.hpp"

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace mobrel::core::workspacetest {

// The WorkspaceFailure that `f` throws (a test failure when it throws none).
template <class F>
protocol::WorkspaceFailure failureOf(F&& f) {
  try {
    f();
  } catch (const protocol::WorkspaceError& e) {
    return e.failure();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// Endpoints over the real files, uploads, git marks and executor, with the home at `root`/home and
// no terminals.
inline WorkspaceEndpoints::Parts realParts(const std::filesystem::path& root,
                                           std::shared_ptr<RemoteControlSealing> sealing,
                                           std::shared_ptr<WorkspaceArm> arm,
                                           std::function<protocol::WorkspaceStatus()> status) {
  return WorkspaceEndpoints::Parts{
      .sealing = std::move(sealing),
      .arm = std::move(arm),
      .files = WorkspaceFiles(WorkspaceFiles::xdgTrasher((root / "home/.local/share").string())),
      .uploads = std::make_shared<WorkspaceUploads>(),
      .git = WorkspaceGitMarks(WorkspaceGitMarks::makeRunner(), (root / "home").string(),
                               std::make_shared<WorkspaceGitMarks::Limiter>()),
      .executor = std::make_shared<WorkspaceBlockingExecutor>(),
      .terminals = nullptr,
      .status = [status = std::move(status)]() -> kit::Awaitable<protocol::WorkspaceStatus> { co_return status(); }};
}

}  // namespace mobrel::core::workspacetest
