// The errors of sealing and opening. They carry a case and, for two cases, a payload; the
// what() text only names them, for logs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mobrel::protocol {

class SealingError : public std::runtime_error {
 public:
  enum class Case {
    unsupportedVersion,  // a long-enough blob whose first byte is not the version; version()
    mismatch,            // an opened record disagrees with its clear fields; field()
    malformed,           // not base64url, a blob under the minimum size, an unusable key text
    cannotOpen,          // authentication failed
    badKey,              // a key or pair root that is not exactly 32 bytes
  };

  static SealingError unsupportedVersion(std::uint8_t version);
  static SealingError mismatch(std::string field);
  static SealingError malformed();
  static SealingError cannotOpen();
  static SealingError badKey();

  Case kind() const noexcept { return case_; }
  // The first byte of the blob (unsupportedVersion only; 0 otherwise).
  std::uint8_t version() const noexcept { return version_; }
  // The field that disagreed (mismatch only; empty otherwise).
  const std::string& field() const noexcept { return field_; }

  // Same case and equal payloads.
  bool operator==(const SealingError& other) const noexcept {
    return case_ == other.case_ && version_ == other.version_ && field_ == other.field_;
  }

 private:
  SealingError(Case c, std::uint8_t version, std::string field);

  Case case_;
  std::uint8_t version_ = 0;
  std::string field_;
};

}  // namespace mobrel::protocol
