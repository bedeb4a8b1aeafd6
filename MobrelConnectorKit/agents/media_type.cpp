/*
 * Finds the MIME type for a file extension: first in a fixed table, then in the system's
 * /etc/mime.types, and finally by falling back to octet-stream. Extensions are lower-cased before
 * they are compared, so letter case does not matter. `knownMIMEType` stops after the fixed table
 * and so does not depend on the computer it runs on. `lookUpInMimeTypes` runs the parser used for
 * the system file over text supplied by the caller.
 */
#include "MobrelConnectorKit/agents/media_type.hpp"

#include "MobrelConnectorKit/runtime/text_case.hpp"
#include "platform/atomic_file.hpp"

#include <array>
#include <unordered_map>
#include <utility>

namespace mobrel::kit::MediaType {
namespace {

// Extensions must be in lower case here, as they are compared with lower-cased input. The array
// size must follow the rows: too small a number does not compile, and too large a one adds empty
// pairs, which an empty extension would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 59> kKnownTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"svg", "image/svg+xml"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},
    {"avi", "video/avi"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/vnd.wave"},
    {"m4a", "audio/x-m4a"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"json", "application/json"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"xml", "application/xml"},
    {"rtf", "text/rtf"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"epub", "application/epub+zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gzip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/x-rar"},
    {"py", "text/x-python-script"},
    {"rb", "text/x-ruby-script"},
    {"swift", "text/x-swift"},
    {"ts", "text/x-typescript"},
    {"sh", "text/x-shellscript"},
    {"log", "text/x-log"},
}};

// Counting '\r' as blank lets files with CRLF line ends parse properly. '\n' is missing because
// lines are split before this is used.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits one line into blank-separated words.
template <class F>
void forEachWord(std::string_view line, F&& each) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // The callback returns false to stop. The length test keeps blanks at the end of a line from
    // producing an empty word.
    if (i > start && !each(line.substr(start, i - start))) return;
  }
}

// Calls `each` with the type and one extension at a time: "image/jpeg jpeg jpg # photos" gives
// (image/jpeg, jpeg) and (image/jpeg, jpg). A type without extensions gives no call. Both
// arguments are views into `text`, so a callback must copy what it wants to keep.
template <class F>
void forEachMimeTypesEntry(std::string_view text, F&& each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    // A false from `each` ends the current line only; the lines after it are still visited.
    forEachWord(line, [&](std::string_view word) {
      if (type.empty()) {
        type = word;
        return true;
      }
      return each(type, word);
    });
  }
}

// The system table, keyed by lower-cased extension. A missing or unreadable file leaves it
// empty: the fixed table and the octet-stream fallback still answer.
const std::unordered_map<std::string, std::string>& systemTypes() {
  // The initialiser runs once, even when several threads arrive together. Later changes to the
  // file go unseen until the program restarts.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> out;
    std::optional<std::string> text;
    try {
      // Reads at most 4 MiB.
      text = platform::readFileIfExists("/etc/mime.types", 4u << 20);
    } catch (const std::exception&) {
    }
    if (!text) return out;
    // `emplace` does not overwrite, so the first line that names an extension wins, as in
    // `lookUpInMimeTypes`.
    forEachMimeTypesEntry(*text, [&](std::string_view type, std::string_view ext) {
      // Only a plausible type/subtype pair: the file is outside our control.
      if (type.find('/') != std::string_view::npos) out.emplace(lowercased(ext), std::string(type));
      return true;
    });
    return out;
  }();
  return table;
}

std::optional<std::string> knownLowercased(std::string_view lower) {
  for (const auto& [ext, type] : kKnownTypes) {
    if (ext == lower) return std::string(type);
  }
  return std::nullopt;
}

// The database lookup shared by mimeType and sameType.
std::optional<std::string> typeOf(const std::string& lower) {
  // The fixed table goes first, so the system file can add extensions but not change these: "js"
  // stays text/javascript whatever the file says.
  if (auto known = knownLowercased(lower)) return known;
  const auto& table = systemTypes();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::string mimeType(std::string_view extension) {
  if (extension.empty()) return std::string(kOctetStream);
  if (auto type = typeOf(lowercased(extension))) return *type;
  return std::string(kOctetStream);
}

// "jpg" and "JPEG" are the same because both lead to image/jpeg.
bool sameType(std::string_view a, std::string_view b) {
  const std::string la = lowercased(a);
  const std::string lb = lowercased(b);
  if (la.empty() || lb.empty()) return false;
  // Decided before any lookup, so an unknown extension still equals itself.
  if (la == lb) return true;
  const auto ta = typeOf(la);
  const auto tb = typeOf(lb);
  // Two different unknown extensions are not the same: `typeOf` gives nullopt for them, not the
  // octet-stream fallback that `mimeType` would return for both.
  return ta && tb && *ta == *tb;
}

std::optional<std::string> knownMIMEType(std::string_view extension) {
  return knownLowercased(lowercased(extension));
}

std::optional<std::string> lookUpInMimeTypes(std::string_view mimeTypesText, std::string_view extension) {
  std::optional<std::string> found;
  const std::string wanted = lowercased(extension);
  forEachMimeTypesEntry(mimeTypesText, [&](std::string_view type, std::string_view ext) {
    // `found` is tested because returning false does not end the walk over later lines. Without
    // it, a later line with the same extension would replace the first match.
    if (!found && type.find('/') != std::string_view::npos && lowercased(ext) == wanted) {
      found = std::string(type);
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace mobrel::kit::MediaType
