// Claude Code's stream-JSON output through the stream reader and its turn bookkeeping
// (session id, latest text, result, control lines), against splitting the same bytes into
// lines alone. 100 MB of a long turn: assistant lines, tool calls and large tool results.
// Goals: the reader within 2x of the line splitting; resident memory flat while it runs
// (the counter "rss_growth_MiB" is the growth of the resident set over the run).
#include "MobrelConnectorKit/transports/line_framer.hpp"
#include "MobrelConnectorKit/transports/stream_json_reader.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <string_view>

namespace MOBREL_UNITY_ID {

using namespace mobrel::kit;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kStreamBytes = 100u << 20;

// One round of a turn: a tool call, its large result, a short assistant text.
std::string turnRound(std::size_t round) {
  const std::string id = "toolu_" + std::to_string(round);
  std::string out;
  out += R"({"type":"assistant","message":{"id":"msg_)" + std::to_string(round) +
         R"(","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":{"command":"cat big.log"}}]},"session_id":"5dc46c5a-2122-43ba-9a4f-575346a6a3e7"})"
         "\n";
  std::string payload(256 * 1024, 'a');
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = ' ';
  out += R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
         R"(","type":"tool_result","content":")" + payload +
         R"(","is_error":false}]},"session_id":"5dc46c5a-2122-43ba-9a4f-575346a6a3e7"})"
         "\n";
  out += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Read the log, round )" +
         std::to_string(round) + R"("}]},"session_id":"5dc46c5a-2122-43ba-9a4f-575346a6a3e7"})"
                                 "\n";
  return out;
}

const std::string& stream() {
  static const std::string bytes = [] {
    std::string out = R"({"type":"system","subtype":"init","session_id":"5dc46c5a-2122-43ba-9a4f-575346a6a3e7"})"
                      "\n";
    for (std::size_t round = 0; out.size() < kStreamBytes; ++round) out += turnRound(round);
    out += R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"
           "\n";
    return out;
  }();
  return bytes;
}

double residentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_ClaudeStreamLineSplitting(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    LineFramer framer(StreamJSONReader::kMaxPartialLine);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      framer.append(std::string_view(bytes).substr(at, kChunk));
      while (auto line = framer.nextLine()) lines += line->size() > 0;
      framer.finishChunk();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ClaudeStreamLineSplitting)->Unit(benchmark::kMillisecond);

void BM_ClaudeStreamReader(benchmark::State& state) {
  const std::string& bytes = stream();
  const double before = residentMiB();
  double peak = before;
  for (auto _ : state) {
    auto reader = StreamJSONReader::create(nullptr);
    std::size_t controls = 0;
    StreamJSONReader::Result result;
    reader->onControlRequest([&](const std::string&, const std::optional<std::string>&) { ++controls; });
    reader->onFinished([&](const StreamJSONReader::Result& r) { result = r; });
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      reader->consume(std::string_view(bytes).substr(at, kChunk));
      if ((at / kChunk) % 256 == 0) peak = std::max(peak, residentMiB());
    }
    reader->finish();
    if (result.failed || !result.sessionID) state.SkipWithError("the turn did not end well");
    benchmark::DoNotOptimize(controls);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["rss_growth_MiB"] = peak - before;
}
BENCHMARK(BM_ClaudeStreamReader)->Unit(benchmark::kMillisecond);

}  // namespace
