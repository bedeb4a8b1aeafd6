// A Windows host's rules for paths, command lines and environment blocks: pure string code
// with no caller on this system but the Windows flavour of the terminal shell. Results use the
// backslash; "/" is accepted as a separator in input. Text is UTF-8; lengths and the
// environment block are in UTF-16 code units, as Windows counts them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::core {

namespace WindowsPathSyntax {
bool isValidName(const std::string& name);
std::optional<char> driveLetter(const std::string& path);
// The canonical absolute form. Throws protocol::WorkspaceError `invalid` (no detail) for a
// path the rules refuse.
std::string normalize(const std::string& path);
bool isRoot(const std::string& path);
std::optional<std::string> parent(const std::string& path);
std::string join(const std::string& directory, const std::string& name);
std::string extendedLength(const std::string& path);
}  // namespace WindowsPathSyntax

namespace WindowsCommandLine {
// The argument as the standard startup parsing of a Windows program splits it back out.
std::string quote(const std::string& argument);
std::string join(const std::vector<std::string>& arguments);
}  // namespace WindowsCommandLine

namespace WindowsEnvironment {
// Entries sorted by upper-cased name (ties by name as written), each NAME=value and a 0 unit,
// then one more 0 unit. Entries with an empty name or a NUL anywhere are dropped.
std::vector<std::uint16_t> block(const std::map<std::string, std::string>& environment);
}  // namespace WindowsEnvironment

}  // namespace mobrel::core
