// The DeepSeek Harness web host's browser-session login: the 32-byte signing key it keeps in
// ".credentials.yaml" in the dsh home, and the signed "dsh-auth-" cookie made from it.
//
// The key lives only in memory, in a DshWebSecret: never logged, never written anywhere, and
// wiped when the last holder lets it go (the file's text and every copy made while decoding
// it are wiped as soon as they are used). Pure functions apart from the file read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::connectors::dsh {

class DshWebSecret {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<unsigned char, size>;

  // Takes the bytes and wipes the source.
  static DshWebSecret adopt(Bytes& bytes);
  const unsigned char* data() const noexcept { return holder_->bytes.data(); }

 private:
  struct Holder {
    Bytes bytes{};
    ~Holder();
  };
  explicit DshWebSecret(std::shared_ptr<const Holder> holder) : holder_(std::move(holder)) {}
  std::shared_ptr<const Holder> holder_;
};

namespace DshWebCredentials {

inline constexpr std::string_view kFileName = ".credentials.yaml";
inline constexpr std::string_view kSection = "client-connection/browser-session";

// Nothing when the file is missing or unreadable, or holds no valid key.
std::optional<DshWebSecret> loadSecret(const std::filesystem::path& home);
// The same rules over the file's text.
std::optional<DshWebSecret> parseSecret(std::string_view text);

}  // namespace DshWebCredentials

namespace DshWebCookie {

inline constexpr std::chrono::seconds defaultLifetime{3600};

std::string base64URL(std::string_view bytes);
// "dsh-auth-" and base64url of the authority's SHA-256.
std::string name(std::string_view authority);
std::string payload(std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt);
std::string value(const DshWebSecret& key, std::string_view authority, std::int64_t issuedAt, std::int64_t expiresAt);
// Dated 5 s in the past, valid for `lifetime` from then.
std::string header(const DshWebSecret& key, std::string_view authority, std::chrono::system_clock::time_point now,
                   std::chrono::milliseconds lifetime = defaultLifetime);

}  // namespace DshWebCookie

}  // namespace mobrel::connectors::dsh
