// Running a child with its standard input fed from a string: every byte arrives, and a child
// that stops reading early neither hangs the run nor kills this process with SIGPIPE.
#include "testing/process_run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mobrel::testing {
namespace MOBREL_UNITY_ID {

const std::vector<std::string> kPath{"PATH=/usr/bin:/bin"};

TEST(ProcessRunTest, FeedsStandardInputAndCollectsWhatTheChildWrote) {
  std::string input;
  for (int i = 0; i < 200'000; ++i) input += static_cast<char>('a' + i % 26);  // past a pipe's buffer
  const auto run = runProcess({"cat"}, kPath, ProcessOutput::collected, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, input);
}

TEST(ProcessRunTest, AChildThatStopsReadingEndsTheFeed) {
  const std::string input(4 << 20, 'x');
  const auto run = runProcess({"head", "-c", "3"}, kPath, ProcessOutput::collected, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "xxx");
}

TEST(ProcessRunTest, WithoutInputStandardInputIsEmpty) {
  const auto run = runProcess({"wc", "-c"}, kPath);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0\n");
}

}  // namespace
}  // namespace mobrel::testing
