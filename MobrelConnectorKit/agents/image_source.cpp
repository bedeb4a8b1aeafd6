/*
 * Turns image text found inline into bytes with a content type. `fromDataURL` takes the header
 * apart and passes the payload on to `fromBase64`, which checks the type, strips white space and
 * calls the strict decoder. A failure at any stage gives nullopt, never a partly decoded image.
 */
#include "MobrelConnectorKit/agents/image_source.hpp"

#include "MobrelConnectorKit/runtime/text_case.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/unicode_text.hpp"

namespace mobrel::kit {
namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Maps A-Z to 0-25, a-z to 26-51 and 0-9 to 52-61. The "-" and "_" of the URL-safe alphabet give
// -1, so such text is refused; "=" is handled by the decoder before it calls this.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text without any white-space scalar (line breaks included).
std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (!protocol::unicode::isWhiteSpace(lead)) out += text[i];
      ++i;
      continue;
    }
    // The lead byte tells the length of the UTF-8 sequence: a no-break space, C2 A0, is removed as
    // two bytes. A stray continuation byte counts as one, so the loop always advances.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = text.size() - i;
    const std::string_view piece = text.substr(i, length);
    bool white = false;
    protocol::unicode::forEachScalar(piece, [&](char32_t scalar) {
      white = protocol::unicode::isWhiteSpace(scalar);
      return false;
    });
    // Other non-ASCII characters are kept on purpose of the strict check: the decoder then rejects
    // the text instead of skipping them.
    if (!white) out += piece;
    i += length;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t fill = 0;
  // The length is a multiple of four here, so the last one or two characters decide how many bytes
  // the final group lacks.
  if (!text.empty() && text.back() == '=') fill = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int digit;
      if (c == '=') {
        // Fill is accepted in the last `fill` places of the last group. "ab=c" has a fill of 0 and
        // fails at its "="; "====" has a fill of 2 and fails at its first character.
        if (!last || k < 4 - fill) return std::nullopt;
        digit = 0;
      } else {
        digit = base64Digit(c);
        if (digit < 0) return std::nullopt;
      }
      // Four digits of six bits make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and 0, so the
      // group is 0x4D6100; with a fill of 1, the bytes 4D and 61 are stored and the third is left
      // out.
      group = (group << 6) | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (!last || fill < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (!last || fill < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::optional<ImageSource> ImageSource::fromBase64(std::string_view payload, std::string_view contentType) {
  const std::string type = lowercased(trimSpacesAndTabs(contentType));
  // "image/" is six bytes long, so a subtype must follow. The type is checked first, which spares
  // decoding a payload that would be refused anyway.
  if (!type.starts_with("image/") || type.size() <= 6) return std::nullopt;
  auto bytes = decodeBase64Strict(withoutWhiteSpace(payload));
  // Empty text decodes successfully to no bytes, so it needs its own test.
  if (!bytes || bytes->empty()) return std::nullopt;
  return data(std::move(*bytes), type);
}

std::optional<ImageSource> ImageSource::fromDataURL(std::string_view text) {
  const std::string trimmed = protocol::unicode::trimmed(text);
  // Five characters or fewer leave nothing after "data:". Passing this test also guarantees the
  // bytes that the prefix comparison below takes.
  if (protocol::unicode::hasAtMostCharacters(trimmed, 5)) return std::nullopt;
  // "data:" is ASCII, so five characters that match it are its five bytes.
  if (lowercased(std::string_view(trimmed).substr(0, 5)) != "data:") return std::nullopt;
  const auto comma = trimmed.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::string_view header = std::string_view(trimmed).substr(5, comma - 5);
  std::string mime;
  bool base64 = false;
  std::size_t pos = 0;
  // The first piece is always the type, even when it reads "base64". "image/png;charset=x;base64"
  // gives the type "image/png", ignores "charset=x" and sets the flag, whereas "data:base64,AAAA"
  // has no flag and is refused.
  for (bool first = true;; first = false) {
    const auto end = header.find(';', pos);
    const std::string piece = lowercased(trimSpacesAndTabs(header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
    if (first) {
      mime = piece;
    } else if (piece == "base64") {
      base64 = true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (!base64) return std::nullopt;
  return fromBase64(std::string_view(trimmed).substr(comma + 1), mime);
}

void ImageSource::hashInto(protocol::Hasher& hasher) const {
  if (const File* f = asFile()) {
    // The tag makes the hash depend on which alternative is held, not just on its content.
    hasher.feed(0);
    hasher.feed(f->path);
  } else if (const Data* d = asData()) {
    hasher.feed(1);
    hasher.feed(d->bytes);
    hasher.feed(d->contentType);
  }
}

std::size_t ImageSource::hashValue() const { return protocol::hashOf(*this); }

}  // namespace mobrel::kit
