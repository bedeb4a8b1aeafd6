// The phone's reference for the preview tunnel, the workspace, the terminals, the screen and the
// working changes (docs/protocol.md, sections 14 to 19) recomputed: every "example-rc" block of
// the page is what the code writes for the inputs named beside it, to the byte, and what the page
// shows a phone sending is what the computer's own openers accept.
#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "MobrelProtocol/working_changes.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "testing/nonce_sources.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

namespace mobrel::phone {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using core::PreviewTunnelFrame;
namespace Base64URL = protocol::Base64URL;
using protocol::Bytes;
using protocol::PairKey;

// The fenced blocks "```<language> example-rc:<name>", each block's lines joined.
std::map<std::string, std::string> pageBlocks() {
  // If the page can't be opened, getline fails at once and the map stays empty, so the tests fail
  // in block() with the names they miss.
  std::ifstream in(fs::path(MOBREL_SOURCE_DIR) / "docs/protocol.md");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(" example-rc:");
    // The marker counts only on a line that opens a fence, so a mention of it in running text
    // starts no block.
    if (!line.starts_with("```") || at == std::string::npos) continue;
    // The inner loop also eats the closing fence, so the outer loop goes on after the block. Lines
    // are joined with nothing between them: "ab" and "cd" give "abcd", which lets the page wrap
    // long base64url text.
    std::string body, inner;
    while (std::getline(in, inner) && inner != "```") body += inner;
    // The marker is 12 characters long with its leading space, so the name is what follows the
    // colon up to the end of the line. If a name appears twice, the later block wins.
    out[line.substr(at + 12)] = body;
  }
  return out;
}

// The page's inputs: key bytes 0x00..0x1f, every nonce a0 a1 ... ab, the computer "agent-1",
// 2026-12-17T10:00:00Z as the phone's clock, tokens of the bytes 0x10.., 0x20.., 0x30...
constexpr std::string_view kAgent = "agent-1";
// Milliseconds since the Unix epoch. The tests add 1, 2 and 3 to it for later requests, so that
// their labels differ.
constexpr std::int64_t kStamp = 1797501600000;

PairKey pageKey() {
  PairKey::Raw root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  return PairKey(root);
}
// A source that gives the same nonce on each call. Sealing becomes repeatable, which is what lets
// the tests compare sealed text with the page byte for byte.
protocol::NonceSource pageNonce() {
  protocol::Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  return testing::NonceSourceAccess::make([nonce](std::string_view) { return nonce; });
}
// Counts up from the first byte: run(0x10) is 0x10 to 0x1f. The cast wraps past 0xff to 0x00.
Bytes run(std::uint8_t first, std::size_t n = 16) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}
std::string token(std::uint8_t first) { return Base64URL::encode(run(first)); }
const std::string kChannel = token(0x10);
const std::string kSession = token(0x20);
const std::string kClientNonce = token(0x30);

// The purpose picks which key is derived from the page's root key: remoteControl for requests,
// replies and streams, content for the changes artifact.
protocol::Sealer sealerFor(PairKey::Purpose purpose) {
  const auto key = pageKey().key(purpose);
  return protocol::Sealer(protocol::ByteView(key), pageNonce());
}
// The JSON is put together by hand with no spaces, because the result is compared with the page as
// text.
std::string envelope(const std::string& json, const std::string& label) {
  return R"({"sealed":")" + sealerFor(PairKey::Purpose::remoteControl).seal(protocol::asBytes(json), label).text + R"("})";
}
// The binary counterpart of envelope(): sealed bytes behind a length prefix, as a stream carries
// them, then base64url only so that the page can print them.
std::string sealedBlock(const Bytes& plaintext, const std::string& label) {
  return Base64URL::encode(core::lengthPrefixedBlock(sealerFor(PairKey::Purpose::remoteControl).sealData(plaintext, label)));
}

// GoogleTest builds a new fixture for each test, so the page is read again and the computer's
// opener starts fresh every time.
class PhoneReferenceTest : public ::testing::Test {
 protected:
  const std::map<std::string, std::string> page = pageBlocks();

  std::string block(const std::string& name) const {
    const auto found = page.find(name);
    if (found == page.end()) {
      // ADD_FAILURE is used because ASSERT macros need a function that returns void. The empty
      // string returned lets the test go on and report its other differences as well.
      ADD_FAILURE() << "docs/protocol.md has no block example-rc:" << name;
      return {};
    }
    return found->second;
  }

  // The computer's opener, its clock at the page's time.
  core::RemoteControlSealing computer{[] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kStamp)); }};
  // The opener gets the same agent name and root key that the sealing helpers use; a body sealed
  // with either one changed would not match.
  void SetUp() override { computer.configure(std::string(kAgent), pageKey()); }
};

TEST_F(PhoneReferenceTest, TunnelFramesAreLaidOutAsThePageShows) {
  // The first word of each pair is the part of the block's name after "tunnel-". The HTTP frames
  // use stream 1 and the web socket frames stream 2. The schema test counts these ten headers, so
  // a new kind changes that number too.
  const std::vector<std::pair<std::string, PreviewTunnelFrame>> frames{
      {"req", PreviewTunnelFrame::request(1, "POST", "/fs/list", {{"content-type", "application/json"}})},
      {"data", PreviewTunnelFrame::data(1, "hello")},
      {"end", PreviewTunnelFrame::end(1)},
      {"res", PreviewTunnelFrame::response(1, 200,
                                            {{"content-type", "application/json"},
                                             {"cache-control", "no-store"},
                                             {"x-content-type-options", "nosniff"}})},
      {"error", PreviewTunnelFrame::error(1, "workspace stream failed")},
      {"abort", PreviewTunnelFrame::abort(1)},
      {"wsopen", PreviewTunnelFrame::webSocketOpen(2, "/term/attach?id=" + kSession + "&cn=" + kClientNonce)},
      {"wsaccept", PreviewTunnelFrame::webSocketAccept(2)},
      {"wsmsg", PreviewTunnelFrame::webSocketMessage(2, false, "\x01\x02")},
      {"wsclose", PreviewTunnelFrame::webSocketClose(2, 1000, "exited")},
  };
  for (const auto& [kind, frame] : frames) {
    const auto encoded = PreviewTunnelFrame::encode(frame);
    ASSERT_TRUE(std::holds_alternative<std::string>(encoded)) << kind;
    const auto& message = std::get<std::string>(encoded);
    // Bytes 2 and 3 hold the header's length, high byte first, and the header starts at byte 4:
    // 0x01 0x2c means 300. Without the unsigned casts, a byte from 0x80 up could turn negative and
    // spoil the sum.
    const std::size_t n = (static_cast<unsigned char>(message[2]) << 8) | static_cast<unsigned char>(message[3]);
    // The header is compared by itself first, since a difference in readable text is easier to
    // find than one in the base64url of the whole message below.
    EXPECT_EQ(message.substr(4, n), block("tunnel-" + kind)) << kind << ": the header differs";
    EXPECT_EQ(Base64URL::encode(protocol::asBytes(message)), block("tunnel-" + kind + "-message")) << kind;
    // What the page shows decodes to the same frame.
    const auto bytes = Base64URL::decode(block("tunnel-" + kind + "-message"));
    ASSERT_TRUE(bytes) << kind;
    const auto decoded = PreviewTunnelFrame::decode(protocol::asText(*bytes));
    ASSERT_TRUE(std::holds_alternative<PreviewTunnelFrame>(decoded)) << kind;
    EXPECT_EQ(std::get<PreviewTunnelFrame>(decoded), frame) << kind;
  }
}

TEST_F(PhoneReferenceTest, AWorkspaceRequestOpensOnTheComputerAndItsRepliesAreSealedForIt) {
  const std::string label = protocol::SealingContext::remoteControl(kAgent);
  // The path and the stamp go into the plaintext with the request, and open() below is given the
  // same path and hands the stamp back.
  const std::string plaintext = protocol::WorkspaceEnvelope::makePlaintext(
      protocol::WorkspaceRequest::List{.path = "/home/u/demo"}.toJSON(), "/fs/list", kStamp, kChannel);
  EXPECT_EQ(plaintext, block("ws-list-plaintext"));
  EXPECT_EQ(envelope(plaintext, label), block("ws-list-body"));
  // Opens the page's own text rather than the one just sealed, so this holds for what a reader of
  // the page would send.
  const auto opened = computer.open(block("ws-list-body"), "/fs/list");
  EXPECT_EQ(opened.channel, kChannel);
  EXPECT_EQ(opened.stamp, kStamp);
  EXPECT_EQ(opened.decode<protocol::WorkspaceRequest::List>().path, "/home/u/demo");

  const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(block("ws-list-reply-record"));
  // Decoding alone would accept other spacing or another order of fields; encoding again shows
  // that the page has the exact bytes that get sealed.
  EXPECT_EQ(protocol::ProtocolJSON::encode(listing), block("ws-list-reply-record")) << "not as the encoder writes it";
  // The reply's label is built from the channel and stamp of the request it answers, so a reply is
  // tied to that one request.
  EXPECT_EQ(envelope(block("ws-list-reply-record"), protocol::SealingContext::remoteControlResponse(kAgent, kChannel, kStamp)),
            block("ws-list-reply"));

  const std::string failure = protocol::WorkspaceReply::failure({.code = protocol::WorkspaceFailure::Code::locked});
  EXPECT_EQ(failure, block("ws-failure-record"));
  // This failure answers another request, one millisecond later, so its label differs from that of
  // the listing's reply.
  EXPECT_EQ(envelope(failure, protocol::SealingContext::remoteControlResponse(kAgent, kChannel, kStamp + 1)),
            block("ws-failure-reply"));

  // A status asked for without a channel is answered under the request label.
  EXPECT_EQ(envelope(block("ws-status-record"), label), block("ws-status-reply"));
  // This record is only checked to decode as a status; unlike the listing, it is not encoded again
  // and compared.
  EXPECT_NO_THROW((void)protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(block("ws-status-record")));
}

TEST_F(PhoneReferenceTest, AFileReadIsThreeSealedPacketsUnderTheirPartLabels) {
  namespace Packet = protocol::WorkspacePacket;
  const std::int64_t stamp = kStamp + 2;
  // The part number k goes into the label, so the packets have to be opened in their order: 0 for
  // the header, 1 for the data, 2 for the end.
  const auto part = [&](std::int64_t k) { return protocol::SealingContext::remoteControlResponsePart(kAgent, kChannel, stamp, k); };
  // The size is the length of "hello" and comes back in the end packet. The file's time is kStamp,
  // while the request's stamp is two milliseconds later.
  const protocol::WorkspaceFileHeader header{.size = 5, .mtimeMs = kStamp, .contentType = "text/plain"};
  EXPECT_EQ(sealedBlock(Packet::encode(Packet::Kind::header, protocol::asBytes(protocol::ProtocolJSON::encode(header))), part(0)),
            block("ws-read-0"));
  EXPECT_EQ(sealedBlock(Packet::encode(Packet::Kind::data, protocol::asBytes(std::string_view("hello"))), part(1)),
            block("ws-read-1"));
  EXPECT_EQ(sealedBlock(Packet::encode(Packet::Kind::end, protocol::asBytes(protocol::ProtocolJSON::encode(
                                                               protocol::WorkspaceReadEnd{.size = 5}))),
                        part(2)),
            block("ws-read-2"));
  // The stream as the phone reads it: the three blocks come apart again.
  Bytes stream;
  for (const char* name : {"ws-read-0", "ws-read-1", "ws-read-2"}) {
    const auto bytes = Base64URL::decode(block(name));
    ASSERT_TRUE(bytes);
    stream.insert(stream.end(), bytes->begin(), bytes->end());
  }
  // drainBlocks takes whole blocks off the front of the buffer. Three blocks and nothing left over
  // show that the length prefixes add up to the stream's exact size. The blocks are not unsealed
  // here.
  EXPECT_EQ(Packet::drainBlocks(stream).size(), 3u);
  EXPECT_TRUE(stream.empty());
}

TEST_F(PhoneReferenceTest, TheTerminalHandshakeAndFramesOpenOnBothSides) {
  const auto key = pageKey().key(PairKey::Purpose::remoteControl);
  // Both ends are built from the same key, agent, session and client nonce, and differ only in
  // their role.
  protocol::TerminalCipher computerSide(protocol::ByteView(key), std::string(kAgent), kSession, kClientNonce,
                                        protocol::TerminalCipher::Role::computer, pageNonce());
  protocol::TerminalCipher phoneSide(protocol::ByteView(key), std::string(kAgent), kSession, kClientNonce,
                                     protocol::TerminalCipher::Role::phone, pageNonce());
  const Bytes hello = computerSide.makeHello(run(0x40));
  EXPECT_EQ(Base64URL::encode(hello), block("term-hello"));
  // The phone learns the server nonce from the hello, so this comes before the first frame it
  // seals.
  phoneSide.acceptHello(hello);
  EXPECT_EQ(phoneSide.serverNonce(), token(0x40));

  const Bytes resize = phoneSide.seal({protocol::TerminalMessage::Resize{80, 24}});
  EXPECT_EQ(Base64URL::encode(resize), block("term-resize"));
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(computerSide.open(resize), (protocol::TerminalMessage{protocol::TerminalMessage::Resize{80, 24}}));

  const Bytes output = computerSide.seal({protocol::TerminalMessage::Output{Bytes{'h', 'i'}}});
  EXPECT_EQ(Base64URL::encode(output), block("term-output"));
  EXPECT_EQ(phoneSide.open(output), (protocol::TerminalMessage{protocol::TerminalMessage::Output{Bytes{'h', 'i'}}}));
  // Sealed by the same cipher object right after the output frame, so the page's two blocks stand
  // for consecutive frames of one session.
  const Bytes replayEnd = computerSide.seal({protocol::TerminalMessage::ReplayEnd{}});
  EXPECT_EQ(Base64URL::encode(replayEnd), block("term-replay-end"));
  EXPECT_EQ(phoneSide.open(replayEnd), (protocol::TerminalMessage{protocol::TerminalMessage::ReplayEnd{}}));
}

TEST_F(PhoneReferenceTest, TheScreenStreamIsAskedForInTheQueryAndItsBlocksOpenUnderPartLabels) {
  const std::int64_t stamp = kStamp + 3;
  const std::string plaintext =
      protocol::WorkspaceEnvelope::makePlaintext(boost::json::object{}, "/stream", stamp, kChannel);
  EXPECT_EQ(plaintext, block("screen-plaintext"));
  const std::string body = envelope(plaintext, protocol::SealingContext::remoteControl(kAgent));
  // The query carries the bare sealed text, while open() takes the JSON body, so the text is taken
  // out of the envelope here and the envelope is kept for opening.
  const std::string sealedText(boost::json::parse(body).at("sealed").as_string());
  // The width and the frame rate stand beside the sealed text and are not part of it.
  EXPECT_EQ("/stream?sealed=" + sealedText + "&w=1280&fps=10", block("screen-target"));
  // The stamp is three milliseconds ahead of the computer's clock, and the request still has to
  // open.
  const auto opened = computer.open(body, "/stream");
  EXPECT_EQ(opened.channel, kChannel);

  // The codec string repeats bytes 1 to 3 of avcC in hex: 42 c0 1f. If one changes, the other has
  // to follow.
  const core::ScreenStreamEncoder::ParameterSets sets{
      .avcC = {0x01, 0x42, 0xc0, 0x1f}, .codec = "avc1.42c01f", .width = 1280, .height = 720};
  const Bytes packet = core::RemoteControlServer::packetBytes(sets);
  EXPECT_EQ(sealedBlock(packet, protocol::SealingContext::remoteControlResponsePart(kAgent, kChannel, stamp, 0)),
            block("screen-block-0"));
  // The frame's first four bytes are a big-endian length of 2, which matches the two bytes after
  // them.
  const Bytes key = core::RemoteControlServer::packetBytes(
      core::ScreenStreamEncoder::Frame{.bytes = {0x00, 0x00, 0x00, 0x02, 0x65, 0x88}, .isKeyframe = true});
  EXPECT_EQ(sealedBlock(key, protocol::SealingContext::remoteControlResponsePart(kAgent, kChannel, stamp, 1)),
            block("screen-block-1"));
}

TEST_F(PhoneReferenceTest, TheChangesArtifactIsTheRecordSealedUnderItsArtifactLabel) {
  const std::string record = block("changes-record");
  const auto changes = protocol::ProtocolJSON::decode<protocol::WorkingChanges>(record);
  EXPECT_EQ(protocol::ProtocolJSON::encode(changes), record) << "not as the encoder writes it";
  const std::string id = token(0x50);
  EXPECT_EQ(id, block("changes-id"));
  // The artifact uses the content key and a label made from its id. It is the sealed bytes alone,
  // with neither a JSON envelope nor a length prefix.
  const Bytes blob = sealerFor(PairKey::Purpose::content).sealData(protocol::asBytes(record), protocol::SealingContext::artifact(kAgent, id));
  EXPECT_EQ(Base64URL::encode(blob), block("changes-blob"));
}

// The folder that holds node_modules/ajv: the test peers' cache that scripts/setup fills.
std::optional<fs::path> ajvRoot() {
  // Roots are tried in this order and the first that holds ajv wins. An unset or empty variable
  // adds none. MOBREL_PEERS_DIR is taken as the root itself; the other two get the cache folder's
  // name added.
  std::vector<fs::path> roots;
  if (const char* p = std::getenv("MOBREL_PEERS_DIR"); p && *p) roots.emplace_back(p);
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) roots.push_back(fs::path(c) / "mobrel-test-peers");
  if (const char* h = std::getenv("HOME"); h && *h) roots.push_back(fs::path(h) / ".cache/mobrel-test-peers");
  for (const auto& root : roots) {
    if (fs::exists(root / "node_modules/ajv/package.json")) return root;
  }
  return std::nullopt;
}

// The page's tunnel headers pass the schema's Tunnel.Header (checked by ajv), and every variant
// of them that the schema refuses, the computer's frame decoder refuses too.
TEST_F(PhoneReferenceTest, TunnelHeadersAreWhatTheSchemaSaysTheComputerReads) {
  const auto root = ajvRoot();
  if (!root) GTEST_SKIP() << "ajv is not installed in the test peers' cache (scripts/setup installs it)";
  // The process id keeps test runs that go on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("mobrel-tunnel-schema-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  boost::json::array samples;
  for (const auto& [name, body] : page) {
    if (name.starts_with("tunnel-") && !name.ends_with("-message")) samples.push_back(boost::json::object{{"def", "Tunnel.Header"}, {"text", body}});
  }
  // One header for each frame kind in the layout test. A tunnel header added to or dropped from
  // the page shows up here.
  ASSERT_EQ(samples.size(), 10u);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node reads the file.
  std::ofstream(dir / "samples.json") << boost::json::serialize(samples);
  const fs::path source(MOBREL_SOURCE_DIR);
  const std::string command = "node '" + (source / "testing/schema/check_wire_schema.mjs").string() + "' '" +
                              (*root / "node_modules").string() + "' '" + (source / "docs/schema/wire.schema.json").string() +
                              "' '" + (dir / "samples.json").string() + "' '" + (dir / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the schema check did not run";
  std::ifstream in(dir / "out.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto out = boost::json::parse(text.str()).as_object();
  fs::remove_all(dir);
  for (const auto& bad : out.at("invalid").as_array()) ADD_FAILURE() << bad.at("errors").as_string() << "\n  " << bad.at("text").as_string();
  const auto& refused = out.at("refused").as_array();
  // With an empty list the loop below would pass without checking a thing, so a minimum number of
  // variants is required.
  EXPECT_GT(refused.size(), 100u) << "the schema refused too few variants to mean anything";
  for (const auto& variant : refused) {
    const std::string header(variant.at("text").as_string());
    // Rebuilds a message around the bare header: two zero bytes, the length with its high byte
    // first, then the text and no payload. A header of 300 bytes gets 0x01 0x2c.
    std::string message(4, '\0');
    message[2] = static_cast<char>(header.size() >> 8);
    message[3] = static_cast<char>(header.size() & 0xff);
    message += header;
    // This goes one way only: what the schema refuses, the decoder must refuse. That the page's
    // own headers decode is checked in the layout test.
    EXPECT_TRUE(std::holds_alternative<core::PreviewTunnelFrameError>(PreviewTunnelFrame::decode(message)))
        << "the computer reads what the schema refuses (" << variant.at("change").as_string() << "): " << header;
  }
}

TEST_F(PhoneReferenceTest, EveryBlockOnThePageIsOneThisTestChecks) {
  // The names are kept by hand. block() reports a name the page lacks, and this test reports the
  // reverse, so a new block needs a check above and its name here.
  const std::set<std::string> known{
      "ws-list-plaintext", "ws-list-body", "ws-list-reply-record", "ws-list-reply", "ws-failure-record", "ws-failure-reply",
      "ws-status-record", "ws-status-reply", "ws-read-0", "ws-read-1", "ws-read-2", "term-hello", "term-resize",
      "term-output", "term-replay-end", "screen-plaintext", "screen-target", "screen-block-0", "screen-block-1",
      "changes-record", "changes-id", "changes-blob"};
  for (const auto& [name, body] : page) {
    if (name.starts_with("tunnel-")) continue;
    EXPECT_TRUE(known.contains(name)) << "example-rc:" << name << " is checked by nothing";
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::phone
