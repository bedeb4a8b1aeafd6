// Small pieces the Pi and Hermes connectors share: the per-line splitting of an agent's JSON
// output, white-space collapsing, titles and the argument rule for prompts.
//
// Pure values and functions; safe from any thread.
#pragma once

#include "MobrelConnectorKit/runtime/clock.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::pihermes {

// Splits a byte stream into lines ended by "\n" (a carriage return stays in the line). An
// unterminated line that grows beyond `maxPartialLine` bytes is dropped whole: its bytes so
// far and every later byte up to its line feed, so no tail of it can pass for a line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxPartialLine) noexcept : maxPartialLine_(maxPartialLine) {}

  // The complete lines that `chunk` ended, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // The unterminated rest (empty while a dropped line is being skipped); the splitter is
  // empty afterwards.
  std::string takeRemainder();
  bool skipping() const noexcept { return skipping_; }

 private:
  std::size_t maxPartialLine_;
  std::string buffer_;
  bool skipping_ = false;
};

// Cut at every run of white space (line breaks included), empty pieces dropped, joined with
// single spaces.
std::string collapseWhitespace(std::string_view text);
// Trimmed of white space and line breaks at both ends.
std::string trimmedText(std::string_view text);
bool isBlank(std::string_view text);

// The title of a phone-started session: the prompt's words, clipped to 80 characters; else
// the project folder's name; else `fallback` (empty `fallback`: no fallback at all).
std::string sessionTitle(std::string_view prompt, std::string_view projectPath, std::string_view fallback);

// A prompt as the last command-line argument: one leading space when it begins with "-" or
// "@", so that the agent never reads it as an option or a file reference.
std::string promptArgument(std::string_view prompt);

// A wall time as the wire's ISO 8601 text ("2026-01-31T09:05:00Z").
std::string isoText(kit::Clock::WallTime time);
// Seconds since 1970 as a wall time.
kit::Clock::WallTime wallTime(double secondsSince1970);
double secondsSince1970(kit::Clock::WallTime time);

}  // namespace mobrel::connectors::pihermes
