// Unpadded base64url (RFC 4648 section 5, without "="), the text form of every byte string
// of the protocol: keys, public keys, sealed blobs, derived ids.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol::Base64URL {

// Never fails; the text has ceil(4n/3) characters and no padding.
std::string encode(ByteView bytes);
// Appends the encoding to `out`.
void encodeTo(std::string& out, ByteView bytes);
constexpr std::size_t encodedLength(std::size_t byteCount) noexcept {
  return byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1);
}

// Writes the encoding of bytes handed over in pieces, as if they were one string: a piece
// need not be a multiple of 3 bytes. `out` must have room for encodedLength(total bytes).
class StreamEncoder {
 public:
  explicit StreamEncoder(char* out) noexcept : out_(out) {}
  void append(ByteView bytes) noexcept;
  // Writes the last, short group; returns the end of the text.
  char* finish() noexcept;

 private:
  char* out_;
  std::uint8_t carry_[2] = {0, 0};
  std::size_t carried_ = 0;
};

namespace detail {
// Encodes whole groups of 3 bytes (`bytes.size()` a multiple of 3) and returns the end of the
// text; the portable path, which the vector path must match.
char* encodeGroupsPortable(char* out, ByteView bytes) noexcept;
char* encodeGroups(char* out, ByteView bytes) noexcept;

// Decodes whole groups of four characters of either alphabet (`text.size()` a multiple of 4,
// no "=" among them) into text.size() / 4 * 3 bytes at `out`; false when any character lies
// outside the alphabets (what was written by then is garbage). The portable path, which the
// vector path must match.
bool decodeGroupsPortable(std::uint8_t* out, std::string_view text) noexcept;
bool decodeGroups(std::uint8_t* out, std::string_view text) noexcept;
}  // namespace detail

// What decode() would make of a text's length and padding: how many characters carry data
// (the rest are "=") and how many bytes the text gives. Nothing when the length or the
// padding is refused; the characters themselves are not looked at.
struct DecodedShape {
  std::size_t dataCharacters = 0;
  std::size_t byteCount = 0;
};
std::optional<DecodedShape> decodedShape(std::string_view text) noexcept;

// Reads base64url and, as well, standard base64 ("+", "/"), padded or not. Yields nothing
// for a length that leaves a remainder of 1 modulo 4, for any character outside the two
// alphabets (white space and line breaks included), for "=" anywhere but at the end, or for
// more padding than the length allows. The empty text is zero bytes.
std::optional<Bytes> decode(std::string_view text);

}  // namespace mobrel::protocol::Base64URL
