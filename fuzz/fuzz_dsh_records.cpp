// DeepSeek Harness's outside inputs: a line of its session logs or web frames through every
// record decoder, the node decoder's output, the credentials file, the live-state fold and
// the transcript parser. None may crash or throw.
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "connectors/deepseek-harness/dsh_live_state.hpp"
#include "connectors/deepseek-harness/dsh_records.hpp"
#include "connectors/deepseek-harness/dsh_session_log.hpp"
#include "connectors/deepseek-harness/dsh_session_scanner.hpp"
#include "connectors/deepseek-harness/dsh_transcript_parser.hpp"
#include "connectors/deepseek-harness/dsh_web_credentials.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace mobrel::connectors::dsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DshWebCredentials::parseSecret(text);
  DshSessionFiles::unescapeName(text);
  DshSessionFiles::parseName(text);
  try {
    DshTranscriptDecoder::parseDecodeOutput(text);
  } catch (const mobrel::kit::ConnectorError&) {
  }
  mobrel::kit::JSONValue value;
  try {
    value = mobrel::kit::JSONValue::parse(text);
  } catch (...) {
    return 0;
  }
  DshSessionHeader::decode(value);
  DshWebSessionSummary::decode(value);
  DshEventsFrame::decode(value);
  DshFollowFrame::decode(value);
  DshProjectionCache::decode(value);
  if (auto waterfall = DshWaterfall::decode(value)) DshPending::pendingRequest(*waterfall, DshLiveState{});
  if (auto event = DshSessionEvent::decode(value)) {
    DshLiveState state;
    state.apply(*event);
    DshTranscriptParser::messages({*event, *event}, 40, false);
  }
  return 0;
}
