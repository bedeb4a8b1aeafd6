// The MCP server's line handling and the command-line parser on arbitrary input: every line
// gets at most one reply that is itself one line of JSON, and the parser only ever answers
// with a command or a usage error.
#include "tools/cli_parser.hpp"
#include "tools/json_value.hpp"
#include "tools/mcp_server.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class FixedService final : public mobrel::tools::ToolsService {
 public:
  mobrel::protocol::Artifact artifact{.id = "a", .kind = mobrel::protocol::ArtifactKind::preview, .title = "t",
                                      .createdAt = "2026-01-01T00:00:00Z", .port = 1, .expiresAt = "2026-01-01T01:00:00Z"};
  mobrel::protocol::Artifact shareFile(const std::string&, const std::optional<std::string>&) override { return artifact; }
  mobrel::protocol::Artifact shareLink(const std::string&, const std::optional<std::string>&) override { return artifact; }
  mobrel::protocol::Artifact sharePreview(const mobrel::tools::SharePreviewRequest&) override { return artifact; }
  void stopPreview(const std::string&) override {}
  std::vector<mobrel::protocol::Artifact> listShares() override { return {artifact, artifact}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mobrel::tools::MCPServer server(mobrel::tools::MCPServer::Options{
      .version = "1", .service = std::make_shared<FixedService>(), .local = {"/w", "/h", std::nullopt}});
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto reply = server.handleLine(text)) {
    if (reply->find('\n') != std::string::npos) std::abort();
    (void)mobrel::tools::JSONValue::parse(*reply);  // throws (and so fails) when it is not JSON
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      arguments.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  try {
    (void)mobrel::tools::CLIParser::parse(arguments);
  } catch (const mobrel::tools::CLIUsageError&) {
  }
  return 0;
}
