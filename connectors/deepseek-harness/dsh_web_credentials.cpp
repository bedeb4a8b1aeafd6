#include "connectors/deepseek-harness/dsh_web_credentials.hpp"

#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/regular_file.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace mobrel::connectors::dsh {

namespace {

// The credentials file holds a few lines; a larger one is not read.
constexpr std::size_t kMaxSecretFileBytes = 1u << 20;

// Wipes a text it owns when it goes.
struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Length in bytes of the white space (blank, tab, Unicode space separators) at `text`'s start.
std::size_t spaceAt(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || c == '\t') return 1;
  auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  if (starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) return 3;
  if (text.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
      static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8A)
    return 3;
  return 0;
}

std::size_t spaceBefore(std::string_view text) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= n && spaceAt(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (const auto n = spaceAt(text)) text.remove_prefix(n);
  while (const auto n = spaceBefore(text)) text.remove_suffix(n);
  return text;
}

// Lines split at LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (c == '\n' || c == '\v' || c == '\f') breakLength = 1;
    else if (c == '\r') breakLength = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (text.substr(i).starts_with("\xC2\x85")) breakLength = 2;
    else if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9")) breakLength = 3;
    if (breakLength == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  out.push_back(text.substr(start));
  return out;
}

struct KeyValue {
  std::string_view key, value;
};

std::optional<KeyValue> splitKeyValue(std::string_view line) {
  std::string_view key, value;
  if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
    const auto close = line.find(line[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    const auto after = line.substr(close + 1);
    if (after.empty() || after[0] != ':') return std::nullopt;
    key = line.substr(1, close - 1);
    value = after.substr(1);
  } else {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
  }
  value = trim(value);
  if (value.size() > 1 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  return KeyValue{trim(key), value};
}

std::optional<DshWebSecret> decodeKey(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  WipedString standard{std::string(text)};
  for (auto& c : standard.text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (standard.text.size() % 4 != 0) standard.text += '=';
  WipedString decoded{std::string(standard.text.size() / 4 * 3, '\0')};
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.text.data()),
                                reinterpret_cast<const unsigned char*>(standard.text.data()),
                                static_cast<int>(standard.text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(n);
  for (std::size_t i = standard.text.size(); i > 0 && standard.text[i - 1] == '='; --i) --length;
  decoded.text.resize(length);
  // Canonical form only: trailing bits that encode differently are refused.
  WipedString again{DshWebCookie::base64URL(decoded.text)};
  if (CRYPTO_memcmp(again.text.data(), text.data(), std::min(again.text.size(), text.size())) != 0 ||
      again.text.size() != text.size())
    return std::nullopt;
  if (decoded.text.size() != DshWebSecret::size) return std::nullopt;
  DshWebSecret::Bytes bytes{};
  std::copy(decoded.text.begin(), decoded.text.end(), bytes.begin());
  return DshWebSecret::adopt(bytes);
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else out += ch;
  }
  return out + "\"";
}

}  // namespace

DshWebSecret::Holder::~Holder() { OPENSSL_cleanse(const_cast<unsigned char*>(bytes.data()), bytes.size()); }

DshWebSecret DshWebSecret::adopt(Bytes& bytes) {
  auto holder = std::make_shared<Holder>();
  holder->bytes = bytes;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return DshWebSecret(std::move(holder));
}

namespace DshWebCredentials {

std::optional<DshWebSecret> parseSecret(std::string_view text) {
  enum class Level { top, section, payload } level = Level::top;
  std::size_t sectionIndent = 0, payloadIndent = 0;
  for (const auto raw : lines(text)) {
    const auto trimmed = trim(raw);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const auto pair = splitKeyValue(trimmed);
    if (!pair) continue;
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    if (level == Level::payload && indent > payloadIndent) {
      if (pair->key == "secret") return decodeKey(pair->value);
    } else if ((level == Level::section || level == Level::payload) && indent > sectionIndent) {
      if (pair->key == "payload" && pair->value.empty()) {
        level = Level::payload;
        payloadIndent = indent;
      } else {
        level = Level::section;
      }
    } else if (pair->key == kSection && pair->value.empty()) {
      level = Level::section;
      sectionIndent = indent;
    } else {
      level = Level::top;
    }
  }
  return std::nullopt;
}

std::optional<DshWebSecret> loadSecret(const std::filesystem::path& home) {
  // Non-blocking and only a regular file: a FIFO in its place would hold the loop.
  auto bytes = kit::readRegularFile(home / kFileName, kMaxSecretFileBytes, kit::FinalLink::follow);
  if (!bytes) return std::nullopt;
  WipedString raw{std::move(*bytes)};
  WipedString text{kit::decodeUTF8Lossy(raw.text)};
  return parseSecret(text.text);
}

}  // namespace DshWebCredentials

namespace DshWebCookie {

std::string base64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string name(std::string_view authority) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(authority.data()), authority.size(), digest);
  return "dsh-auth-" + base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string payload(std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt) {
  const std::string text = "{\"version\":1,\"authority\":" + jsonString(authority) +
                           ",\"issuedAt\":" + std::to_string(issuedAt) + ",\"expiresAt\":" + std::to_string(expiresAt) + "}";
  return base64URL(text);
}

std::string value(const DshWebSecret& key, std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt) {
  const auto encoded = payload(authority, issuedAt, expiresAt);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(DshWebSecret::size),
       reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac, &macLength);
  return "v1." + encoded + "." + base64URL(std::string_view(reinterpret_cast<const char*>(mac), macLength));
}

std::string header(const DshWebSecret& key, std::string_view authority, std::chrono::system_clock::time_point now,
                   std::chrono::milliseconds lifetime) {
  using namespace std::chrono;
  const double seconds = duration<double>(now.time_since_epoch()).count();
  const auto issuedAt = static_cast<std::int64_t>(std::floor((seconds - 5.0) * 1000.0));
  const auto expiresAt = issuedAt + lifetime.count();
  return name(authority) + "=" + value(key, authority, issuedAt, expiresAt);
}

}  // namespace DshWebCookie

}  // namespace mobrel::connectors::dsh
