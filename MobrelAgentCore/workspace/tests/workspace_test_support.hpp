// Shared pieces of the workspace tests.
#pragma once

#include "MobrelProtocol/workspace_records.hpp"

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

}  // namespace mobrel::core::workspacetest
