/*
 * Feeds byte chunks to a LineFramer and checks that the lines it hands out do not depend on where
 * the input was cut. One chunk takes a fixed order of calls: append, then nextLine until it gives
 * nothing, then finishChunk, whose non-zero result is kept as a count of dropped bytes. The lines
 * are copied into a Fed as they come, so the tests compare plain strings after the framer has
 * moved on.
 */
#include "MobrelConnectorKit/transports/line_framer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

struct Fed {
  std::vector<std::string> lines;
  std::vector<std::size_t> dropped;
};

void feed(LineFramer& framer, std::string_view chunk, Fed& out) {
  framer.append(chunk);
  while (auto line = framer.nextLine()) out.lines.emplace_back(*line);
  // Asked only after the complete lines are out, so a long line that came with its newline does
  // not count against the limit.
  if (auto n = framer.finishChunk()) out.dropped.push_back(n);
}

Fed feedChunks(const std::vector<std::string_view>& chunks, std::size_t limit = 1024) {
  LineFramer framer(limit);
  Fed out;
  for (auto chunk : chunks) feed(framer, chunk, out);
  return out;
}

// Lines with multi-byte UTF-8, CR LF endings, empty lines and a last partial line.
const std::string kInput = "{\"a\":\"caf\xC3\xA9\"}\r\n\n\xF0\x9F\x98\x80 smile\nplain\r\n\r\nlast-partial";

TEST(LineFramerTest, SplitsLinesAndKeepsThePartialRest) {
  LineFramer framer(1024);
  Fed out;
  feed(framer, kInput, out);
  // Only the LF is removed: a CR before it stays in the line, and an empty line still counts as
  // one.
  EXPECT_EQ(out.lines, (std::vector<std::string>{"{\"a\":\"caf\xC3\xA9\"}\r", "", "\xF0\x9F\x98\x80 smile", "plain\r", "\r"}));
  EXPECT_EQ(framer.remainder(), "last-partial");
  EXPECT_TRUE(out.dropped.empty());
}

TEST(LineFramerTest, EveryCutGivesTheSameLines) {
  const Fed whole = feedChunks({kInput});
  // The cuts also fall inside the multi-byte characters and between CR and LF; cut 0 and the last
  // cut make one chunk empty.
  for (std::size_t cut = 0; cut <= kInput.size(); ++cut) {
    const std::string_view input(kInput);
    EXPECT_EQ(feedChunks({input.substr(0, cut), input.substr(cut)}).lines, whole.lines) << "cut at " << cut;
    for (std::size_t second = cut; second <= kInput.size(); second += 7) {
      EXPECT_EQ(feedChunks({input.substr(0, cut), input.substr(cut, second - cut), input.substr(second)}).lines,
                whole.lines)
          << "cuts at " << cut << " and " << second;
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kInput.size(); ++i) bytes.push_back(std::string_view(kInput).substr(i, 1));
  EXPECT_EQ(feedChunks(bytes).lines, whole.lines);
}

TEST(LineFramerTest, LimitAppliesToThePartialRemainderOnly) {
  constexpr std::size_t kLimit = 16;
  // Exactly the limit stays buffered.
  LineFramer framer(kLimit);
  Fed out;
  feed(framer, std::string(kLimit, 'x'), out);
  EXPECT_TRUE(out.dropped.empty());
  EXPECT_EQ(framer.remainder().size(), kLimit);
  feed(framer, "\n", out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{std::string(kLimit, 'x')}));

  // One byte more is dropped, and the rest of that line starts a new one.
  Fed over = feedChunks({std::string(kLimit + 1, 'y'), "tail\nnext\n"}, kLimit);
  // 17 bytes against a limit of 16: all 17 go, so "tail" is not joined to the y's.
  EXPECT_EQ(over.dropped, (std::vector<std::size_t>{kLimit + 1}));
  EXPECT_EQ(over.lines, (std::vector<std::string>{"tail", "next"}));

  // A complete line in one chunk is handed out whatever its length.
  Fed whole = feedChunks({std::string(kLimit * 4, 'z') + "\nshort"}, kLimit);
  EXPECT_TRUE(whole.dropped.empty());
  ASSERT_EQ(whole.lines.size(), 1u);
  EXPECT_EQ(whole.lines[0].size(), kLimit * 4);
}

TEST(LineFramerTest, LongLineInSmallChunksArrivesWhole) {
  const std::string line(200000, 'q');
  // The limit of 1,048,576 bytes is well above the 200,000 buffered, so nothing is dropped while
  // the newline is still to come.
  LineFramer framer(1 << 20);
  Fed out;
  for (std::size_t i = 0; i < line.size(); i += 4096) feed(framer, std::string_view(line).substr(i, 4096), out);
  EXPECT_TRUE(out.lines.empty());
  feed(framer, "\n", out);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], line);
}

}  // namespace
}  // namespace mobrel::kit
