// Unicode case mapping for short identifiers such as file extensions and media types.
#pragma once

#include <string>
#include <string_view>

namespace mobrel::kit {

// The text in lower case under the root locale's full case mapping (so "É" becomes "é",
// unlike an ASCII-only mapping). Ill-formed UTF-8 is passed through byte for byte.
std::string lowercased(std::string_view text);

}  // namespace mobrel::kit
