// Runs the host's system-permission inspector (a look at the screen for a permission dialog)
// with a time limit, for the dispatcher after a failed command and for the task store after
// a task failed.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/system_permission_notice.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace mobrel::kit {

// An asynchronous look at the screen: the dialog seen, or nothing.
using SystemPermissionInspector = std::function<Awaitable<std::optional<protocol::SystemPermissionNotice>>()>;

// The inspector's answer when it comes within `limit` (a negative limit counts as zero);
// nothing when the limit passes first, the inspector answers nothing or fails, or the caller
// is cancelled (then at once). The inspector runs as a task of its own on `executor` and is
// cancelled, not awaited, when it loses. Resumes on the caller's executor; never throws.
Awaitable<std::optional<protocol::SystemPermissionNotice>> inspectSystemPermission(
    SystemPermissionInspector inspector, Clock::Duration limit, std::shared_ptr<Clock> clock, Executor executor);

}  // namespace mobrel::kit
