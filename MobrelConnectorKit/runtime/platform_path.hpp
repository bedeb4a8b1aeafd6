// Path-string rules and process-id calls, kept in one place.
//
// PlatformPath works on "/"-separated strings and resolves nothing: no ".", "..", links or
// "~". That textual form is right for building paths and for comparing paths that were
// produced by this program. Paths that come from outside (the phone, agents, files) must be
// checked with the canonical forms at the bottom, which resolve ".." and symbolic links
// first and compare whole components: "/a/b/../../etc" is not inside "/a", and neither is a
// link under "/a" that points elsewhere.
//
// Everything here is synchronous and stateless and may be called from any thread; only the
// file-system and process probes touch the system. Nothing throws.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

namespace PlatformPath {

inline constexpr std::string_view separator = "/";
inline constexpr std::string_view searchPathSeparator = ":";
inline constexpr std::string_view searchPathVariable = "PATH";

using Environment = std::map<std::string, std::string>;

// A regular file (links followed) that this process may execute. A folder is not one.
bool isExecutable(const std::string& path);

bool isAbsolute(std::string_view path);
bool isRoot(std::string_view path);
// `base` without one trailing "/", then "/", then `component` unchanged.
std::string join(std::string_view base, std::string_view component);
// Drops trailing "/" while the path is longer than one character.
std::string removingTrailingSlashes(std::string_view path);
// The parts between "/", empty parts left out.
std::vector<std::string> components(std::string_view path);

// Textual containment: `path` starts with `directory` + "/" (or "/" for the root) and is
// longer than that prefix. A trailing "/" on `directory` is kept, so "/a/" gives the prefix
// "/a//". Not for paths from outside; see isInsideCanonical.
bool isInside(std::string_view path, std::string_view directory);
std::optional<std::string> relativePath(std::string_view path, std::string_view directory);

std::optional<std::string> searchPath(const Environment& environment);
void setSearchPath(std::string value, Environment& environment);
// Split at ":", empty entries dropped, order kept.
std::vector<std::string> searchDirectories(std::string_view value);
std::string joinSearchPath(const std::vector<std::string>& directories);
// The file names under which a command may exist: on this platform the name itself.
std::vector<std::string> executableNames(std::string_view command);
// The first directory (in order) holding an executable file of that name.
std::optional<std::string> findExecutable(std::string_view command, const std::vector<std::string>& directories);

// ---- canonical forms, for containment checks on paths from outside ----

// The absolute path with "." and ".." resolved and every symbolic link of the part that
// exists followed (a missing tail is normalised as text). nullopt when the path is empty or
// the file system refuses (for example a link loop).
std::optional<std::string> canonicalPath(std::string_view path);
// Both sides made canonical, then compared component by component; a path equal to the
// directory is not inside it.
bool isInsideCanonical(std::string_view path, std::string_view directory);
// The rest of the canonical path below the canonical directory ("b/c"), when inside.
std::optional<std::string> relativePathCanonical(std::string_view path, std::string_view directory);

}  // namespace PlatformPath

namespace PlatformProcess {

pid_t currentPID() noexcept;
pid_t parentPID() noexcept;
// Whether the null signal can be sent to `pid`. False for 0 and negative values (they would
// name a process group or every process, not one process) and for a process of another user.
bool isAlive(pid_t pid) noexcept;
// Sends SIGINT to `pid` when it is greater than 0; the outcome is ignored.
void interrupt(pid_t pid) noexcept;

}  // namespace PlatformProcess

}  // namespace mobrel::kit
