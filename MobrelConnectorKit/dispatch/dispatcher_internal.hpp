// Small helpers shared by the command dispatcher's source files.
#pragma once

#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit::dispatcher {

using DispatchFailure = CommandDispatcher::DispatchFailure;

// A refusal of the dispatcher's own (rejected before any agent ran). `privateDetail`: the
// text holds a path or other user content.
DispatchFailure refusal(std::string message, std::optional<std::string> taskId = std::nullopt,
                        bool privateDetail = false);

// The payload's task id of the kinds that carry one.
std::optional<std::string> payloadTaskId(const protocol::Command& command);

// The text of a failure: a DispatchFailure's or ConnectorError's message, another error's
// what().
std::string errorText(const std::exception_ptr& error);
// Whether the text may hold paths or user content: a ConnectorError or DispatchFailure says
// so itself; any other error is treated as holding them.
bool holdsPrivateDetail(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);

// running, waitingApproval or waitingInput.
bool isBusy(const protocol::TaskRecord& record);
// `folder` equals `directory` or lies strictly inside it, by text.
bool isSameOrInside(std::string_view folder, std::string_view directory);
// The real path, or the path unchanged when it cannot be resolved.
std::string canonicalPath(const std::string& path);
// Something (file or directory, links followed) exists at the path.
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

}  // namespace mobrel::kit::dispatcher
