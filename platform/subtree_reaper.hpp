// A program's stand-in that keeps everything the program starts below itself, as the agent's
// keeper keeps the agent's tree: the `mobrel` executable becomes it when argument 1 is the mode
// word (checked first thing in its main, beside the phone terminal's trampoline):
//
//   mobrel __subtree-reaper <grace ms> held|path <program> [arguments...]
//
// It makes itself a child subreaper and starts the program as its one child: "held" from the
// open file it was given as its standard input (execveat, so that the file started is the one
// held, whatever its path names by then; the program's own standard input is /dev/null),
// "path" by the path. The program gets this process's environment, working folder, group and
// output. Every orphan of the program's tree comes to this process, whatever session, group,
// environment or PID namespace it moved to (a daemon that left with setsid, one that wrote its
// title over its environment, `env -i`, `unshare -fp`), and is reaped as it ends.
//
// When the program ends, or at the first stop (SIGTERM, SIGINT or SIGHUP; the death of this
// process's parent is one), it ends every process left below it: SIGTERM, the grace, then
// SIGSTOP and SIGKILL until none is left (platform::endEveryChild). A second stop signal cuts the
// grace short. Then it exits as the program did, or, stopped while the program ran, by SIGTERM.
// A program that cannot be started is said on standard error ("无法启动 <program>：<reason>")
// and the exit code is 127.
//
// What it cannot hold: a process of the tree that kills this one (a signal from the same user)
// hands what is below to the next subreaper up; the caller's own net (a mark in the environment)
// is for that.
#pragma once

namespace mobrel::platform::SubtreeReaper {

inline constexpr const char* argument = "__subtree-reaper";

// Runs the reaper and exits the process when argument 1 is the mode word; returns otherwise.
void run(int argc, char** argv);

}  // namespace mobrel::platform::SubtreeReaper
