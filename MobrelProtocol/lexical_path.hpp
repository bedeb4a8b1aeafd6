// An absolute path with its empty, "." and ".." parts folded away by text alone (no file is
// looked at, so links are not resolved): "/a//b/./../c" is "/a/c", and ".." at the root stays
// there. Shared by the workspace's request paths and the agent tools' local paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

// `path` must start with "/".
inline std::string lexicallyNormalAbsolute(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto piece = path.substr(start, end - start);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    start = end + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  for (const auto piece : kept) {
    out += '/';
    out += piece;
  }
  return out;
}

}  // namespace mobrel::protocol
