#include "MobrelAgentCore/terminals/windows_path_syntax.hpp"

#include "MobrelProtocol/workspace_records.hpp"

#include <algorithm>
#include <set>

namespace mobrel::core {

namespace {

// UTF-8 to UTF-16 code units; an ill-formed byte counts as one unit of its own value.
std::vector<std::uint16_t> utf16(const std::string& text) {
  std::vector<std::uint16_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t scalar = c;
    std::size_t length = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      scalar = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      length = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      scalar = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      length = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      scalar = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      length = 2;
    }
    if (scalar >= 0x10000) {
      scalar -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (scalar >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (scalar & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(scalar));
    }
    i += length;
  }
  return out;
}

std::string upperASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> n{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* superscript : {"\u00B9", "\u00B2", "\u00B3"}) {
      n.insert(std::string("COM") + superscript);
      n.insert(std::string("LPT") + superscript);
    }
    for (char d = '0'; d <= '9'; ++d) {
      n.insert(std::string("COM") + d);
      n.insert(std::string("LPT") + d);
    }
    return n;
  }();
  return names;
}

std::vector<std::string> splitPieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : path) {
    if (isSeparator(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace

bool WindowsPathSyntax::isValidName(const std::string& name) {
  if (name.empty() || utf16(name).size() >= 256) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return reservedNames().count(upperASCII(base)) == 0;
}

std::optional<char> WindowsPathSyntax::driveLetter(const std::string& path) {
  if (path.size() < 3) return std::nullopt;
  const char letter = path[0];
  const bool ascii = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!ascii || path[1] != ':' || !isSeparator(path[2])) return std::nullopt;
  return static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
}

namespace {
// The rules' verdict: the canonical form, or nothing for a refused path.
std::optional<std::string> canonicalForm(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || path.starts_with("\\??\\")) return std::nullopt;
  const std::vector<std::string> pieces = splitPieces(path);
  std::string prefix;
  std::size_t first;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    if (pieces.size() < 2 || pieces[0] == "?" || pieces[0] == ".") return std::nullopt;
    if (!WindowsPathSyntax::isValidName(pieces[0]) || !WindowsPathSyntax::isValidName(pieces[1])) return std::nullopt;
    prefix = "\\\\" + pieces[0] + "\\" + pieces[1];
    first = 2;
  } else if (const auto letter = WindowsPathSyntax::driveLetter(path)) {
    prefix = std::string(1, *letter) + ":\\";
    first = 1;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (pieces[i] == ".") continue;
    if (pieces[i] == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (!WindowsPathSyntax::isValidName(pieces[i])) return std::nullopt;
    kept.push_back(pieces[i]);
  }
  if (kept.empty()) return prefix;
  std::string out = prefix;
  if (out.back() != '\\') out += '\\';
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\\" : "") + kept[i];
  return out;
}

}  // namespace

std::string WindowsPathSyntax::normalize(const std::string& path) {
  auto canonical = canonicalForm(path);
  if (!canonical) throw protocol::WorkspaceError(protocol::WorkspaceFailure::Code::invalid);
  return std::move(*canonical);
}

bool WindowsPathSyntax::isRoot(const std::string& path) {
  if (driveLetter(path)) return path.size() == 3;
  if (path.starts_with("\\\\")) {
    std::size_t count = 0;
    std::string piece;
    for (const char c : path.substr(2) + "\\") {
      if (c == '\\') {
        count += piece.empty() ? 0 : 1;
        piece.clear();
      } else {
        piece += c;
      }
    }
    return count < 3;
  }
  return false;
}

std::optional<std::string> WindowsPathSyntax::parent(const std::string& path) {
  if (isRoot(path)) return std::nullopt;
  const auto slash = path.rfind('\\');
  if (slash == std::string::npos) return std::nullopt;
  std::string out = path.substr(0, slash);
  if (out.size() == 2 && out[1] == ':') out += '\\';
  return out;
}

std::string WindowsPathSyntax::join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

std::string WindowsPathSyntax::extendedLength(const std::string& path) {
  if (path.starts_with("\\\\")) return "\\\\?\\UNC\\" + path.substr(2);
  return "\\\\?\\" + path;
}

std::string WindowsCommandLine::quote(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine::join(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) out += (i ? " " : "") + quote(arguments[i]);
  return out;
}

std::vector<std::uint16_t> WindowsEnvironment::block(const std::map<std::string, std::string>& environment) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    entries.emplace_back(name, value);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::string ua = upperASCII(a.first), ub = upperASCII(b.first);
    if (ua != ub) return utf16(ua) < utf16(ub);
    return utf16(a.first) < utf16(b.first);
  });
  std::vector<std::uint16_t> out;
  for (const auto& [name, value] : entries) {
    const auto units = utf16(name + "=" + value);
    out.insert(out.end(), units.begin(), units.end());
    out.push_back(0);
  }
  // Windows reads an empty block as two 0 units.
  if (out.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace mobrel::core
