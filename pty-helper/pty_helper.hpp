// Plain wrappers of the operating-system calls that phone terminals need: a pseudo-terminal
// master, its window size, waits on descriptors without a run loop, a close-on-exec pipe, the
// spawn flag that makes a child a session leader, the process groups of a session, and the
// exec trampoline that gives a freshly spawned child its controlling terminal.
//
// Every function returns an int; failure is -1 with errno set. A function that cleans up
// after a failing step restores that step's errno afterwards, so the caller sees the cause.
// Nothing here keeps state: any thread may call any function at any time. The two waits
// block the calling thread, so callers run them on threads of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace mobrel::pty {

// Opens a master (read-write, not the caller's controlling terminal, close-on-exec), grants
// and unlocks it, and copies the slave's NUL-terminated device path into `path`. ERANGE
// when `capacity` cannot hold the path and its NUL; the master is then closed.
int pty_open_master(char* path, std::size_t capacity);

// Columns first, then rows.
int pty_set_window_size(int fd, std::uint16_t cols, std::uint16_t rows);
int pty_get_window_size(int fd, std::uint16_t* cols, std::uint16_t* rows);

// Blocks until `a` or `b` is readable (hang-up and error count as readable): 1 for `a`, 2 for
// `b` (b wins when both are), -1 on failure. Interrupted waits are repeated.
int pty_wait_readable(int a, int b);

// 1 when writable, 0 when `timeoutMs` passed first, -1 on failure. An interrupted wait starts
// again with the whole time-out.
int pty_wait_writable(int fd, int timeoutMs);

// The spawn-attribute flag that makes the child a session leader, 0 where there is none.
int pty_spawn_setsid_flag();

// A pipe with both ends close-on-exec.
int pty_cloexec_pipe(int fds[2]);

// Stores the distinct process-group ids of the processes in session `sid` into `out` (at most
// `capacity`) and returns how many; EINVAL for a non-positive session id or capacity.
int pty_session_process_groups(pid_t sid, pid_t* out, int capacity);

// The body of the helper executable's "__pty-exec" mode:
//   argv[0] helper path, argv[1] "__pty-exec", argv[2] program path, argv[3] its argv[0],
//   argv[4...] its further arguments.
// Closes every descriptor above 2, makes standard input's terminal the controlling one and
// executes the program. Returns only on failure: 64 wrong usage, 71 no controlling
// terminal, 127 exec failed.
int pty_exec_main(int argc, char** argv);

}  // namespace mobrel::pty
