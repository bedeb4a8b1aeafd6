// A QR code of a text drawn with Unicode half blocks, two module rows per line, light modules
// as blocks (for a dark terminal background) inside a quiet zone of two modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mobrel::shell {

// Lines ending in "\n"; nothing when the text does not fit a QR code.
std::optional<std::string> terminalQRCode(std::string_view text);

}  // namespace mobrel::shell
