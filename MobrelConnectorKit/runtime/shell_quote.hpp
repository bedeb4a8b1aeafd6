// One word for a POSIX shell: in single quotes, each ' written as '\'' . Nothing inside is
// expanded, whatever the word holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// An argument list as a POSIX shell line that runs exactly it: a word made only of characters
// no shell treats specially stays bare, every other one (empty, a space, a quote, `=`, `~`,
// `$`, a glob, a non-ASCII letter ...) is quoted, so ["rm", "a b"] reads `rm 'a b'` and
// ["rm", "a", "b"] reads `rm a b`.
inline std::string shellCommandLine(const std::vector<std::string>& argv) {
  const auto bare = [](std::string_view word) {
    if (word.empty()) return false;
    for (const char c : word) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '/' || c == '-' || c == ':' || c == '@' || c == '%' || c == '+' || c == ',';
      if (!plain) return false;
    }
    return true;
  };
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    out += bare(word) ? word : shellQuoted(word);
  }
  return out;
}

}  // namespace mobrel::kit
