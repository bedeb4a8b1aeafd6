/*
 * Turns raw agent output into lines and prepares the short texts and times the connectors pass on.
 * LineSplitter is the one stateful piece: a line cut off at the end of one feed() waits in its
 * buffer for the next, so chunks must arrive in stream order. The free functions keep no state,
 * and titles pass through the white-space collapsing before they are clipped.
 */
#include "connectors/pi-hermes/turn_support.hpp"

#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <chrono>

namespace mobrel::connectors::pihermes {

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < chunk.size()) {
    const std::size_t newline = chunk.find('\n', start);
    if (newline == std::string_view::npos) {
      if (!skipping_) buffer_.append(chunk.substr(start));
      break;
    }
    if (skipping_) {
      skipping_ = false;
    } else {
      buffer_.append(chunk.substr(start, newline - start));
      lines.push_back(std::move(buffer_));
      // A moved-from string has an unspecified value, so it is emptied before the next line is
      // appended.
      buffer_.clear();
    }
    start = newline + 1;
  }
  // Checked only once the chunk is used up, so a line completed by this chunk is returned whatever
  // its length. With a limit of 4, "abcdef" is dropped; a following "gh\nij\n" then yields only
  // "ij".
  if (buffer_.size() > maxPartialLine_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    skipping_ = true;
  }
  return lines;
}

std::string LineSplitter::takeRemainder() {
  std::string rest = std::move(buffer_);
  buffer_.clear();
  skipping_ = false;
  return rest;
}

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  // Scalar by scalar, keeping the original bytes of every scalar that is not white space.
  std::size_t index = 0;
  bool pendingSpace = false;
  while (index < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 1;
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    // A sequence cut short by the end of the text takes just the bytes that are left.
    if (index + length > text.size()) length = text.size() - index;
    const std::string_view bytes = text.substr(index, length);
    char32_t scalar = 0xFFFD;
    protocol::unicode::forEachScalar(bytes, [&](char32_t value) {
      scalar = value;
      return false;
    });
    if (protocol::unicode::isWhiteSpace(scalar)) {
      // Leading white space leaves no mark, and a trailing run never gets its space written: " a
      // \n b " becomes "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(bytes);
    }
    index += length;
  }
  return out;
}

std::string trimmedText(std::string_view text) { return protocol::unicode::trimmed(text); }

bool isBlank(std::string_view text) { return protocol::unicode::trimmed(text).empty(); }

std::string sessionTitle(std::string_view prompt, std::string_view projectPath, std::string_view fallback) {
  std::string title = kit::SessionFormatting::clipped(collapseWhitespace(prompt), kit::SessionFormatting::titleLimit);
  // An empty fallback returns here, before the project folder is tried.
  if (!title.empty() || fallback.empty()) return title;
  title = kit::SessionFormatting::projectName(projectPath);
  if (!title.empty()) return title;
  return std::string(fallback);
}

std::string promptArgument(std::string_view prompt) {
  if (!prompt.empty() && (prompt.front() == '-' || prompt.front() == '@')) return " " + std::string(prompt);
  return std::string(prompt);
}

std::string isoText(kit::Clock::WallTime time) { return protocol::ProtocolJSON::timestamp(time); }

kit::Clock::WallTime wallTime(double secondsSince1970) {
  return kit::Clock::WallTime(std::chrono::duration_cast<kit::Clock::WallTime::duration>(
      std::chrono::duration<double>(secondsSince1970)));
}

double secondsSince1970(kit::Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace mobrel::connectors::pihermes
