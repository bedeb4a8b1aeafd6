/*
 * Makes the sealing errors through one private constructor that the named factories share. Each
 * factory fills in the payload its case uses and leaves the other at 0 or empty, which keeps
 * operator== meaningful.
 */
#include "MobrelProtocol/Sealing/sealing_error.hpp"

namespace mobrel::protocol {

namespace {
// The version is printed as a number, so a first byte of 2 gives "unsupportedVersion(2)".
std::string describe(SealingError::Case c, std::uint8_t version, const std::string& field) {
  switch (c) {
    case SealingError::Case::unsupportedVersion: return "unsupportedVersion(" + std::to_string(version) + ")";
    case SealingError::Case::mismatch: return "mismatch(" + field + ")";
    case SealingError::Case::malformed: return "malformed";
    case SealingError::Case::cannotOpen: return "cannotOpen";
    case SealingError::Case::badKey: return "badKey";
  }
  // Reached only by a value outside the enumerators.
  return "sealing error";
}
}  // namespace

// The base class is initialised before the members, so describe() reads `field` before it is moved
// into field_.
SealingError::SealingError(Case c, std::uint8_t version, std::string field)
    : std::runtime_error(describe(c, version, field)), case_(c), version_(version), field_(std::move(field)) {}

SealingError SealingError::unsupportedVersion(std::uint8_t version) {
  return SealingError(Case::unsupportedVersion, version, {});
}
SealingError SealingError::mismatch(std::string field) { return SealingError(Case::mismatch, 0, std::move(field)); }
SealingError SealingError::malformed() { return SealingError(Case::malformed, 0, {}); }
SealingError SealingError::cannotOpen() { return SealingError(Case::cannotOpen, 0, {}); }
SealingError SealingError::badKey() { return SealingError(Case::badKey, 0, {}); }

}  // namespace mobrel::protocol
