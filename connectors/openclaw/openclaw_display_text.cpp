/*
 * Rewrites text the way the gateway's display does and detects text whose display form is
 * ambiguous. openClawEscapes is the single rule for which characters count: the writer uses it to
 * produce escapes and the detector uses it to recognise them, so a change to it affects both. The
 * detector reports a problem as soon as one mark is found, whatever the mark's origin. All of it
 * works on UTF-8 and keeps no state.
 */
#include "connectors/openclaw/openclaw_display_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace mobrel::connectors::openclaw {

bool openClawEscapes(char32_t scalar) {
  // Answered before ICU is asked, so surrogate values never depend on its tables.
  if (scalar >= 0xD800 && scalar <= 0xDFFF) return true;
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: break;
  }
  // Visible-width blanks and fillers that the categories above do not cover. The ordinary space
  // U+0020 is not among them and stays as it is.
  return scalar == 0x00A0 || scalar == 0x1680 || (scalar >= 0x2000 && scalar <= 0x200A) || scalar == 0x202F ||
         scalar == 0x205F || scalar == 0x3000 || scalar == 0x115F || scalar == 0x1160 || scalar == 0x3164 ||
         scalar == 0xFFA0;
}

std::string openClawDisplayText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  const auto length = static_cast<std::int32_t>(raw.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && openClawEscapes(static_cast<char32_t>(c))) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%X}", static_cast<unsigned>(c));
      out += hex;
    } else {
      out.append(raw.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
  }
  return out;
}

namespace {

// Whether `text` at `at` holds an escape of the gateway's form (`\u{`, upper-case hex without
// leading zeros, `}`) for a scalar it escapes, or one a newer Unicode than ours may class as
// one of those (unassigned here).
bool isGatewayEscapeAt(std::string_view text, std::size_t at) {
  if (!text.substr(at).starts_with("\\u{")) return false;
  std::size_t end = at + 3;
  std::uint32_t value = 0;
  // Reads at most seven digits, so `value` cannot overflow 32 bits. Seven digits without a leading
  // zero always exceed 0x10FFFF and are refused below.
  while (end < text.size() && end < at + 3 + 7) {
    const char digit = text[end];
    if (digit >= '0' && digit <= '9') {
      value = value * 16 + static_cast<std::uint32_t>(digit - '0');
    } else if (digit >= 'A' && digit <= 'F') {
      value = value * 16 + static_cast<std::uint32_t>(digit - 'A' + 10);
    } else {
      break;
    }
    ++end;
  }
  const std::size_t digits = end - at - 3;
  if (digits == 0 || end >= text.size() || text[end] != '}' || value > 0x10FFFF) return false;
  if (digits > 1 && text[at + 3] == '0') return false;
  const auto scalar = static_cast<char32_t>(value);
  return openClawEscapes(scalar) || u_charType(static_cast<UChar32>(scalar)) == U_UNASSIGNED;
}

}  // namespace

std::optional<std::string> openClawNotationProblem(std::string_view what, std::string_view text) {
  // The search resumes one character after a failed candidate, so a real escape later in the text
  // is still found.
  for (std::size_t at = text.find("\\u{"); at != std::string_view::npos; at = text.find("\\u{", at + 1)) {
    if (isGatewayEscapeAt(text, at)) {
      return "OpenClaw 把「" + std::string(what) +
             "」里的控制字符和看不见的字符写成了它自己的转义文字（反斜杠、u、花括号里的十六进制编号），"
             "和原本就这样写的文字分不开，看不出会运行的是哪一种";
    }
  }
  // Three asterisks or one ellipsis anywhere are enough, even if the text itself held them,
  // because the two cases look the same here.
  if (text.find("***") != std::string_view::npos || text.find("\u2026") != std::string_view::npos) {
    return "OpenClaw 会把「" + std::string(what) + "」里像密钥的部分换成 *** 或 …，这里有这样的记号，"
           "手机上看到的可能不是会运行的文字";
  }
  return std::nullopt;
}

}  // namespace mobrel::connectors::openclaw
