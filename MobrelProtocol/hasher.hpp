// One hash for the wire model's values. A record feeds its fields in declaration order
// (optionals as a presence marker followed by the value, lists as their count and each
// element, enumerations by raw value), so records that compare equal hash alike.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mobrel::protocol {

class Hasher {
 public:
  template <class T>
  void feed(const T& value) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
      byte(value ? 1 : 0);
    } else if constexpr (std::is_enum_v<T>) {
      feed(toRawValue(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      // 0.0 and -0.0 compare equal, so they must hash alike.
      const double d = value == 0 ? 0.0 : static_cast<double>(value);
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      word(bits);
    } else if constexpr (std::is_integral_v<T>) {
      word(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      const std::string_view text(value);
      // The length first, so that ("ab","c") and ("a","bc") feed differently.
      word(text.size());
      for (const char c : text) byte(static_cast<unsigned char>(c));
    } else {
      value.hashInto(*this);
    }
  }

  template <class T>
  void feed(const std::optional<T>& value) noexcept {
    if (value) {
      byte(1);
      feed(*value);
    } else {
      byte(0);
    }
  }

  template <class T>
  void feed(const std::vector<T>& values) noexcept {
    word(values.size());
    for (const auto& v : values) feed(v);
  }

  std::size_t value() const noexcept {
    // A final avalanche so that hash tables using the low bits see every input bit.
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

 private:
  void byte(unsigned char b) noexcept {
    state_ ^= b;
    state_ *= 0x100000001b3ULL;  // FNV-1a
  }
  void word(std::uint64_t w) noexcept {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(w >> (8 * i)));
  }

  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// The hash of one value that feeds itself through `hashInto`.
template <class T>
std::size_t hashOf(const T& value) noexcept {
  Hasher h;
  h.feed(value);
  return h.value();
}

}  // namespace mobrel::protocol
