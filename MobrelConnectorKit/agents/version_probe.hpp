// Asking an agent's program for its version: `<program> --version` as a child of its own
// process group (standard input and error on /dev/null, no shell), its standard output read
// until it ends or the time-out passes; a child still running then is killed with its group.
// It is started by spawnProcess like every other child: it dies with the agent, and its group
// is recorded while it runs.
//
// Synchronous: it blocks the calling thread for up to about twice the time-out, so callers run
// it off any strand (the installation probes do). Never throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace mobrel::kit {

// The program's standard output (at most 64 KiB) when it exited with status 0 in time;
// nothing when it could not be started, failed, or had to be killed.
std::optional<std::string> runVersionProbe(const std::string& program, std::chrono::milliseconds timeout);

}  // namespace mobrel::kit
