// Small helpers for the record tests: decode text, check a decoding failure's path and text,
// and round-trip a record through the shared encoder.
#pragma once

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol::test {

// Decodes `text` as T and reports the failure's path and description, or a failure when
// decoding succeeded.
template <class T>
::testing::AssertionResult failsWith(std::string_view text, std::string_view path, std::string_view description) {
  try {
    (void)ProtocolJSON::decode<T>(text);
  } catch (const DecodingError& e) {
    if (e.path() == path && e.description() == description) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed at \"" << e.path() << "\" with \"" << e.description()
                                         << "\", expected \"" << path << "\" with \"" << description << "\"";
  }
  return ::testing::AssertionFailure() << "decoded without error: " << text;
}

// A failure at `path` with any text (for the JSON coder's own errors, whose texts are ours).
template <class T>
::testing::AssertionResult failsAt(std::string_view text, std::string_view path) {
  try {
    (void)ProtocolJSON::decode<T>(text);
  } catch (const DecodingError& e) {
    if (e.path() == path) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed at \"" << e.path() << "\" (" << e.description()
                                         << "), expected \"" << path << "\"";
  }
  return ::testing::AssertionFailure() << "decoded without error: " << text;
}

// Encodes, decodes and encodes again: the record must come back equal and the bytes alike.
template <class T>
::testing::AssertionResult roundTrips(const T& record) {
  const std::string once = ProtocolJSON::encode(record);
  std::optional<T> back;
  try {
    back.emplace(ProtocolJSON::decode<T>(once));
  } catch (const DecodingError& e) {
    return ::testing::AssertionFailure() << "decoding " << once << " failed: " << e.what();
  }
  if (!(*back == record)) return ::testing::AssertionFailure() << "decoded record differs: " << once;
  const std::string twice = ProtocolJSON::encode(*back);
  if (twice != once) return ::testing::AssertionFailure() << once << " re-encoded as " << twice;
  return ::testing::AssertionSuccess();
}

}  // namespace mobrel::protocol::test
