// Bytes from peers as text: every ill-formed UTF-8 sequence (each maximal subpart, the way
// the WHATWG decoder and Foundation count them) becomes U+FFFD; well-formed text is
// returned unchanged.
#pragma once

#include <string>
#include <string_view>

namespace mobrel::kit {

std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace mobrel::kit
