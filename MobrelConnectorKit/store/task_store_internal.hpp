// Helpers shared by the task store's source files; not part of its interface.
#pragma once

#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit::task_store_detail {

// The last component of a path ("app" for "/a/app/"); empty for "/" and "".
std::string lastPathComponent(std::string_view path);
protocol::ConnectorKind kindOf(protocol::TaskSource source);
std::optional<protocol::TaskSource> sourceOf(protocol::ConnectorKind kind);
// running, waitingApproval, waitingInput: a turn in progress.
bool isActive(protocol::TaskStatus status);

}  // namespace mobrel::kit::task_store_detail
