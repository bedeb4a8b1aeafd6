/*
 * Encodes the text with libqrencode, then walks the symbol and its margin two rows at a time, so
 * that each pair of stacked modules becomes one character.
 */
#include "shell/terminal_qr.hpp"

#include <qrencode.h>

#include <memory>

namespace mobrel::shell {

std::optional<std::string> terminalQRCode(std::string_view text) {
  const std::string input(text);
  // The encoder reads up to the first NUL byte; version 0 lets it pick the smallest symbol that
  // fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M),
                                                        &QRcode_free);
  if (!code) return std::nullopt;
  constexpr int quiet = 2;
  const int width = code->width;
  const int side = width + 2 * quiet;
  // Light when outside the symbol or when the module's dark bit is clear.
  auto light = [&](int row, int column) {
    const int r = row - quiet;
    const int c = column - quiet;
    if (r < 0 || c < 0 || r >= width || c >= width) return true;
    return (code->data[r * width + c] & 1) == 0;
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    for (int column = 0; column < side; ++column) {
      const bool top = light(row, column);
      // The side is odd (a 21-module symbol gives 25), so row 24 has no partner; counting that as
      // dark leaves its lower half blank.
      const bool bottom = row + 1 < side ? light(row + 1, column) : false;
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace mobrel::shell
