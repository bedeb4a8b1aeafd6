/*
 * Judges a relay reply by its HTTP status and by a dotted version text compared number by number.
 * incompatibility picks the version text to judge and hands it to isOlder, which turns both texts
 * into number lists through numbers, pieceValue and trimBlanks and compares them position by
 * position. isValid stands apart: it is a strict shape check that the lenient comparison does not
 * call, so malformed text still gets an answer there.
 */
#include "MobrelProtocol/protocol_version.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace mobrel::protocol {

namespace {

std::string incompatibilityText(ProtocolIncompatibility reason) {
  switch (reason) {
    case ProtocolIncompatibility::appOutdated: return "the relay no longer accepts this protocol version";
    case ProtocolIncompatibility::relayOutdated: return "the relay's protocol version is too old";
  }
  // Reached only by a value outside the enumeration, for example one made by a cast; without it
  // the function would end without returning a string.
  return "incompatible relay protocol";
}

// Tab and the space separators (Zs): white space that is not a line break.
bool isBlank(UChar32 c) noexcept { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimBlanks(std::string_view text) noexcept {
  // The ICU macros below run on 32-bit offsets, so a longer text comes back untrimmed rather than
  // with its length cut by the cast.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // A negative c marks ill-formed UTF-8. It ends the trimming, so such bytes stay in the result.
    if (c < 0 || !isBlank(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, start, previous, c);
    if (c < 0 || !isBlank(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::int64_t pieceValue(std::string_view piece) noexcept {
  piece = trimBlanks(piece);
  // from_chars takes a "-" but not a "+".
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5; it counts as 0.
    if (!piece.empty() && piece.front() == '-') return 0;
  }
  if (piece.empty()) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 10);
  // Overflow and leftover characters both give 0, so "9x" is 0 and not 9.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::int64_t> numbers(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t dot = text.find('.', at);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    // An empty piece takes no position but an unreadable one does: "3..9" gives {3, 9}, "3.x.9"
    // gives {3, 0, 9}.
    if (end > at) out.push_back(pieceValue(text.substr(at, end - at)));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

}  // namespace

ProtocolIncompatibilityError::ProtocolIncompatibilityError(ProtocolIncompatibility reason)
    : std::runtime_error(incompatibilityText(reason)), reason_(reason) {}

namespace ProtocolVersion {

bool isValid(std::string_view text) noexcept {
  std::size_t pieces = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    const std::string_view piece = text.substr(at, end - at);
    if (++pieces > 3) return false;
    // Also refuses a leading, trailing or doubled dot, since each leaves an empty piece.
    if (piece.empty() || piece.size() > 4) return false;
    for (const char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return pieces >= 2;
}

bool isOlder(std::string_view a, std::string_view b) noexcept {
  try {
    const auto x = numbers(a);
    const auto y = numbers(b);
    const std::size_t count = std::max(x.size(), y.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t p = i < x.size() ? x[i] : 0;
      const std::int64_t q = i < y.size() ? y[i] : 0;
      // The first differing position decides: "3.9" is older than "3.10" because 9 < 10, while "3"
      // and "3.0" never differ.
      if (p != q) return p < q;
    }
    return false;
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so running out of memory answers "not older" instead of ending the
    // program.
    return false;
  }
}

std::optional<ProtocolIncompatibility> incompatibility(int status, std::optional<std::string_view> headerValue,
                                                       std::string_view minimum) noexcept {
  if (status == incompatibleStatus) return ProtocolIncompatibility::appOutdated;
  if (status == 101 || (status >= 200 && status <= 299) || status == 304) {
    std::string_view version = headerValue ? trimBlanks(*headerValue) : std::string_view();
    // With minimum "3.0", a 200 reply without the header is judged as "2.7" and comes out as
    // relayOutdated.
    if (version.empty()) version = legacyRelay;
    if (isOlder(version, minimum)) return ProtocolIncompatibility::relayOutdated;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ProtocolVersion

}  // namespace mobrel::protocol
