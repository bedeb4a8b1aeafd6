// Small pieces the Codex history readers share: Codex's millisecond times as wire text, and
// the last component of a path as Codex's folders and files are named on the phone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mobrel::connectors::codex::history {

// Milliseconds since 1970 as ISO 8601 text in UTC to the whole second ("1970-01-01T00:00:00Z"
// for 0). The fraction is dropped, towards the earlier second.
std::string isoTimeOfMilliseconds(std::int64_t milliseconds);

// The last component of a file path: trailing slashes ignored, "/" for the root alone, the
// text itself when it has no slash, "" for "".
std::string lastPathComponent(std::string_view path);

}  // namespace mobrel::connectors::codex::history
