// Enumerations with text raw values. Each enumeration specialises RawValueTraits with its
// type name and its cases in declaration order; toRawValue, fromRawValue and allCases are
// then the same for all of them.
//
//   template <> struct RawValueTraits<TaskStatus> {
//     static constexpr std::string_view typeName = "TaskStatus";
//     static constexpr std::array cases{RawCase{TaskStatus::running, "running"}, ...};
//   };
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace mobrel::protocol {

template <class E>
struct RawCase {
  E value;
  std::string_view raw;
};

// Lets `RawCase{E::value, "raw"}` deduce E on compilers without aggregate deduction.
template <class E>
RawCase(E, std::string_view) -> RawCase<E>;

template <class E>
struct RawValueTraits;  // specialised per enumeration

template <class E>
constexpr std::string_view toRawValue(E value) noexcept {
  for (const auto& c : RawValueTraits<E>::cases) {
    if (c.value == value) return c.raw;
  }
  return {};
}

// The case whose raw value is exactly `raw` (case matters), or nullopt.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view raw) noexcept {
  for (const auto& c : RawValueTraits<E>::cases) {
    if (c.raw == raw) return c.value;
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <class E>
constexpr auto allCases() noexcept {
  constexpr auto& cases = RawValueTraits<E>::cases;
  std::array<E, cases.size()> out{};
  for (std::size_t i = 0; i < cases.size(); ++i) out[i] = cases[i].value;
  return out;
}

}  // namespace mobrel::protocol
