// One word for a POSIX shell: in single quotes, each ' written as '\'' . Nothing inside is
// expanded, whatever the word holds.
#pragma once

#include <string>
#include <string_view>

namespace mobrel::kit {

inline std::string shellQuoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace mobrel::kit
