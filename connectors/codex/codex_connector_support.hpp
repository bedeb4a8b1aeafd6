// Small pieces the Codex connector's own files share (not for use outside the connector).
#pragma once

#include "connectors/codex/codex_connector.hpp"

#include <string>
#include <string_view>

namespace mobrel::connectors::codex::detail {

// A string member of a JSON object, or null when it is absent or not a string.
inline const std::string* stringAt(const JSONValue& value, std::string_view key) {
  const JSONValue* member = value[key];
  return member ? member->stringValue() : nullptr;
}

// Runs of whitespace as one space, trimmed at both ends.
std::string collapseWhitespace(std::string_view text);

// Whether the sandbox a thread/start or thread/resume result names keeps the agent's writes to
// the workspace and the temporary folders, with every escape asked of the user: a read-only
// sandbox, or workspace-write without further writable roots, under the user's own review.
bool sandboxConfinesWrites(const JSONValue& threadResult);

}  // namespace mobrel::connectors::codex::detail
