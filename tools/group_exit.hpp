// How `mobrel mcp` ends when the agent that started it put it in a process group of its own.
//
// Codex ends an MCP server with SIGTERM to the server's group and then waits until no process
// is left in that group (kill(-group, 0) every 10 ms, for 2 s at most), reaping the server
// only after that wait: the server's own zombie, still the group's leader, keeps the group
// alive, so every stop of the agent sat out the whole wait. The server therefore leaves its
// group as the very last thing it does, whether it ends on SIGTERM or at the end of its
// input; the group is empty the moment it is gone.
#pragma once

namespace mobrel::tools::GroupExit {

// Moves this process out of a group it leads into its parent's group (a group of the same
// session); nothing when it leads none or the parent's group is out of reach. Everything the
// process still had to say must be written before: whoever waits on the group may kill it
// from now on. Async-signal-safe.
void leaveOwnGroup() noexcept;

// From now on a SIGTERM ends this process as before (killed by that signal), having left its
// group first.
void leaveOwnGroupOnTerm();

}  // namespace mobrel::tools::GroupExit
