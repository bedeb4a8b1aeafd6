// Splits a byte stream into lines ended by "\n" (the "\n" is not part of the line).
//
// Every byte is scanned once: a search resumes where the previous one stopped, so a 16 MiB
// line arriving in 64 KiB chunks costs linear time, and handled lines are removed from the
// front with one move per chunk, not one per line.
//
//   framer.append(chunk);
//   while (auto line = framer.nextLine()) handle(*line);   // views valid until next append/finishChunk
//   if (auto dropped = framer.finishChunk()) log(dropped);
//
// The limit applies to the unterminated remainder once a chunk has been consumed: a line that
// arrives whole within one chunk is handed out whatever its length; a partial line longer
// than `maxPartialLine` is dropped, and the bytes of that line that arrive later start a new
// line. Not thread-safe; one owner feeds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit {

class LineFramer {
 public:
  explicit LineFramer(std::size_t maxPartialLine) noexcept : maxPartialLine_(maxPartialLine) {}

  void append(std::string_view chunk) { buffer_.append(chunk); }

  // The next complete line, or nullopt when none is left in what was appended.
  std::optional<std::string_view> nextLine() noexcept;

  // Removes the handled lines and applies the limit; returns how many bytes of an over-long
  // partial line were dropped (0 when none).
  std::size_t finishChunk();

  // The bytes of the unterminated last line.
  std::string_view remainder() const noexcept { return std::string_view(buffer_).substr(lineStart_); }
  std::size_t maxPartialLine() const noexcept { return maxPartialLine_; }

 private:
  std::size_t maxPartialLine_;
  std::string buffer_;
  std::size_t lineStart_ = 0;  // start of the next line to hand out
  std::size_t scanned_ = 0;    // bytes of buffer_ known to hold no "\n" after lineStart_
};

}  // namespace mobrel::kit
