#include "MobrelProtocol/Sealing/base64url.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace mobrel::protocol::Base64URL {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12-bit group: halves the table look-ups on the hot path
// (sealed payloads of several MiB are encoded on every event).
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

struct DecodeTable {
  std::array<std::uint8_t, 256> values{};
  constexpr DecodeTable() {
    for (auto& v : values) v = kInvalid;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    // Decoding first maps "-" to "+" and "_" to "/", so both alphabets read the same.
    values['+'] = 62;
    values['/'] = 63;
    values['='] = kPad;
  }
};
constexpr DecodeTable kDecode;

}  // namespace

namespace detail {

char* encodeGroupsPortable(char* dst, ByteView bytes) noexcept {
  const std::uint8_t* src = bytes.data();
  for (std::size_t left = bytes.size(); left >= 3; left -= 3, src += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    std::memcpy(dst, &kPairs.chars[2 * (v >> 12)], 2);
    std::memcpy(dst + 2, &kPairs.chars[2 * (v & 0xFFF)], 2);
  }
  return dst;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// 24 bytes into 32 characters per step (Mula and Lemire's AVX2 method): spread each 3-byte
// group over 4 bytes, cut out the four 6-bit indices with two multiplies, then turn indices
// into characters by adding a per-range offset looked up with a byte shuffle.
__attribute__((target("avx2"))) char* encodeGroupsAVX2(char* dst, const std::uint8_t* src, std::size_t& left) noexcept {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
  // Each step reads 28 bytes (two 16-byte loads at 0 and 12) and uses 24.
  while (left >= 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
    src += 24;
    dst += 32;
    left -= 24;
  }
  return dst;
}

const bool kHasAVX2 = __builtin_cpu_supports("avx2");

}  // namespace
#endif

char* encodeGroups(char* dst, ByteView bytes) noexcept {
  const std::uint8_t* src = bytes.data();
  std::size_t left = bytes.size();
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAVX2 && left >= 32) {
    dst = encodeGroupsAVX2(dst, src, left);
    src += bytes.size() - left;
  }
#endif
  return encodeGroupsPortable(dst, ByteView(src, left));
}

}  // namespace detail

namespace {
char* encodeTail(char* dst, const std::uint8_t* src, std::size_t count) noexcept {
  if (count == 2) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    return dst + 3;
  }
  if (count == 1) {
    const std::uint32_t v = std::uint32_t{src[0]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    return dst + 2;
  }
  return dst;
}
}  // namespace

void StreamEncoder::append(ByteView bytes) noexcept {
  std::size_t at = 0;
  if (carried_ != 0) {
    std::uint8_t group[3] = {carry_[0], carry_[1], 0};
    while (carried_ < 3 && at < bytes.size()) group[carried_++] = bytes[at++];
    if (carried_ < 3) {
      carry_[0] = group[0];
      carry_[1] = group[1];
      return;
    }
    out_ = detail::encodeGroupsPortable(out_, ByteView(group, 3));
    carried_ = 0;
  }
  const std::size_t whole = (bytes.size() - at) / 3 * 3;
  out_ = detail::encodeGroups(out_, bytes.subspan(at, whole));
  at += whole;
  while (at < bytes.size()) carry_[carried_++] = bytes[at++];
}

char* StreamEncoder::finish() noexcept {
  out_ = encodeTail(out_, carry_, carried_);
  carried_ = 0;
  return out_;
}

void encodeTo(std::string& out, ByteView bytes) {
  const std::size_t start = out.size();
  out.resize(start + encodedLength(bytes.size()));
  StreamEncoder encoder(out.data() + start);
  encoder.append(bytes);
  encoder.finish();
}

std::string encode(ByteView bytes) {
  std::string out;
  encodeTo(out, bytes);
  return out;
}

namespace detail {

bool decodeGroupsPortable(std::uint8_t* dst, std::string_view text) noexcept {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t left = text.size(); left >= 4; left -= 4, src += 4, dst += 3) {
    const std::uint8_t a = kDecode.values[src[0]], b = kDecode.values[src[1]], c = kDecode.values[src[2]],
                       d = kDecode.values[src[3]];
    if ((a | b | c | d) & 0xC0) return false;  // invalid, or "=" inside the data
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
  }
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// 32 characters into 24 bytes per step. Characters become 6-bit values by range: a byte
// compare per range gives a mask, the masks select the offset to add, and anything that
// falls in no range (bytes above 0x7F included: they compare as negative) fails the step.
// Both alphabets are read, so "-" and "+" give 62, "_" and "/" give 63. The values are then
// packed with two multiply-adds (Mula and Lemire) and a shuffle.
__attribute__((target("avx2"))) inline __m256i inRange(__m256i x, char lo, char hi) noexcept {
  return _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), x));
}

__attribute__((target("avx2"))) bool decodeGroupsAVX2(std::uint8_t*& dst, const char*& src,
                                                      std::size_t& left) noexcept {
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (left >= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i upper = inRange(in, 'A', 'Z');
    const __m256i lower = inRange(in, 'a', 'z');
    const __m256i digit = inRange(in, '0', '9');
    const __m256i v62 = _mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('-')),
                                        _mm256_cmpeq_epi8(in, _mm256_set1_epi8('+')));
    const __m256i v63 = _mm256_or_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('_')),
                                        _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/')));
    const __m256i valid =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, v62)), v63);
    if (_mm256_movemask_epi8(valid) != -1) return false;
    __m256i shift = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
    shift = _mm256_or_si256(shift, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
    shift = _mm256_or_si256(shift, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
    __m256i values = _mm256_add_epi8(in, shift);
    values = _mm256_blendv_epi8(values, _mm256_set1_epi8(62), v62);
    values = _mm256_blendv_epi8(values, _mm256_set1_epi8(63), v63);
    // a b c d (6 bits each) -> ab (12 bits) cd (12 bits) -> abcd (24 bits), three bytes per lane.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack), gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
    src += 32;
    dst += 24;
    left -= 32;
  }
  return true;
}

}  // namespace
#endif

bool decodeGroups(std::uint8_t* dst, std::string_view text) noexcept {
  const char* src = text.data();
  std::size_t left = text.size();
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAVX2 && left >= 32 && !decodeGroupsAVX2(dst, src, left)) return false;
#endif
  return decodeGroupsPortable(dst, std::string_view(src, left));
}

}  // namespace detail

std::optional<DecodedShape> decodedShape(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n % 4 == 1) return std::nullopt;
  if (n == 0) return DecodedShape{};
  // The text as standard base64 would be `text` followed by `appended` "=" characters.
  const std::size_t appended = n % 4 == 0 ? 0 : 4 - n % 4;
  std::size_t written = 0;  // "=" already present at the end of the text
  while (written < n && text[n - 1 - written] == '=') ++written;
  const std::size_t padding = written + appended;
  if (padding > 2) return std::nullopt;
  return DecodedShape{.dataCharacters = n - written, .byteCount = (n + appended) / 4 * 3 - padding};
}

std::optional<Bytes> decode(std::string_view text) {
  const auto shape = decodedShape(text);
  if (!shape) return std::nullopt;
  Bytes out(shape->byteCount);
  const std::size_t whole = shape->dataCharacters / 4 * 4;
  if (!detail::decodeGroups(out.data(), text.substr(0, whole))) return std::nullopt;
  // The last, short group: 2 or 3 data characters before the padding.
  const std::size_t tail = shape->dataCharacters - whole;
  if (tail != 0) {
    if (tail == 1) return std::nullopt;  // a group of one character carries no whole byte
    const auto* src = reinterpret_cast<const unsigned char*>(text.data()) + whole;
    std::uint8_t* dst = out.data() + whole / 4 * 3;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < tail; ++i) {
      const std::uint8_t x = kDecode.values[src[i]];
      if (x & 0xC0) return std::nullopt;
      v |= std::uint32_t{x} << (18 - 6 * i);
    }
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) dst[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace mobrel::protocol::Base64URL
