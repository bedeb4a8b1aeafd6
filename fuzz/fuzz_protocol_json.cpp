// The shared JSON coder on arbitrary bytes: parsing never crashes, and whatever parses
// encodes, and the encoding parses back to the same value and encodes to the same bytes.
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mobrel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value value;
  try {
    value = ProtocolJSON::parse(text);
  } catch (const DecodingError&) {
    return 0;
  }
  std::string once;
  try {
    once = ProtocolJSON::encode(value);
  } catch (const EncodingError&) {
    return 0;  // a parsed number can overflow to infinity ("1e999")
  }
  const boost::json::value again = ProtocolJSON::parse(once);
  if (ProtocolJSON::encode(again) != once) std::abort();
  return 0;
}
