// Runs a command to its end with standard input from /dev/null (or fed from a string) and
// collects what it wrote: for tests and benchmarks that drive a real executable (the `mobrel`
// command line), and for the test phone's decoder (ffmpeg).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

struct ProcessRun {
  int status = -1;  // the exit status; -1 when it did not start or did not exit normally
  std::string out;
  std::string err;
  double cpuSeconds = 0;  // user plus system time of the child (and its reaped children)
};

enum class ProcessOutput { collected, discarded };

// argv[0] is looked up on PATH when it holds no "/"; `environment` is the child's whole
// environment ("NAME=value" each). With `input`, standard input is a pipe that carries those
// bytes and then ends (a child that stops reading early cuts it short). Blocks until the
// child has exited.
ProcessRun runProcess(std::vector<std::string> argv, std::vector<std::string> environment,
                      ProcessOutput output = ProcessOutput::collected, std::optional<std::string> input = std::nullopt);

}  // namespace mobrel::testing
