#include "MobrelConnectorKit/transports/line_framer.hpp"

#include <cstring>

namespace mobrel::kit {

std::optional<std::string_view> LineFramer::nextLine() noexcept {
  if (scanned_ < lineStart_) scanned_ = lineStart_;
  if (scanned_ >= buffer_.size()) return std::nullopt;
  const char* base = buffer_.data();
  const void* found = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
  if (found == nullptr) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - base);
  std::string_view line(base + lineStart_, end - lineStart_);
  lineStart_ = end + 1;
  scanned_ = lineStart_;
  return line;
}

std::size_t LineFramer::finishChunk() {
  // Anything not yet searched is searched by the next nextLine(); make sure `scanned_` never
  // claims bytes it has not looked at.
  if (lineStart_ > 0) {
    buffer_.erase(0, lineStart_);
    scanned_ -= lineStart_;
    lineStart_ = 0;
  }
  if (buffer_.size() > maxPartialLine_) {
    const std::size_t dropped = buffer_.size();
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
    return dropped;
  }
  return 0;
}

}  // namespace mobrel::kit
