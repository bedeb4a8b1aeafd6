// Claude Code transcript lines on arbitrary bytes: the page's quick reading of a line (its
// fields straight from the parser) must give exactly the entries of the line's whole tree.
#include "connectors/claude/claude_message_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mobrel::connectors::claude::ClaudeMessageReader;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (bool paths : {false, true}) {
    if (ClaudeMessageReader::parseLine(line, 5, paths) != ClaudeMessageReader::parseLineThroughTree(line, 5, paths))
      std::abort();
  }
  return 0;
}
