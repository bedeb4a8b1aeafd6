/*
 * Checks the workspace records as JSON, then the reply, envelope and packet helpers that work
 * around them. Malformed records raise DecodingError, while refused envelopes and packet lengths
 * raise SealingError. Probing a reply throws in none of the cases here: it turns the body into an
 * optional failure, which is empty when the body reports none.
 */
#include "MobrelProtocol/workspace_records.hpp"

#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

using Code = WorkspaceFailure::Code;

TEST(WorkspaceRecordsTest, StatusWritesArmedAndLeavesAbsentFieldsOut) {
  WorkspaceStatus status{.features = std::vector<std::string>{"files"}, .armed = false, .home = "/h", .platform = "linux"};
  EXPECT_EQ(ProtocolJSON::encode(status), R"({"armed":false,"features":["files"],"home":"/h","platform":"linux"})");
  const auto bare = ProtocolJSON::decode<WorkspaceStatus>(R"({"armed":true})");
  // With no feature list present, "screen" still counts as supported while "files" does not.
  EXPECT_TRUE(bare.supports("screen"));
  EXPECT_FALSE(bare.supports("files"));
  // The armed flag has no default, so leaving it out is a decoding error.
  EXPECT_THROW(ProtocolJSON::decode<WorkspaceStatus>(R"({"features":[]})"), DecodingError);
  // A display placed left of the origin has a negative x, and the sign must survive the round
  // trip.
  const WorkspaceStatus::Display left{.id = 2, .x = -1440, .y = 0, .width = 1440, .height = 900};
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceStatus::Display>(ProtocolJSON::encode(left)), left);
}

TEST(WorkspaceRecordsTest, EntriesReadUnknownKindsAsOther) {
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceEntry>(R"({"name":"s","kind":"socket","mtimeMs":1})").kind,
            WorkspaceEntry::Kind::other);
  // The fallback to other covers unknown strings; a kind of the wrong JSON type is still an error.
  EXPECT_THROW(ProtocolJSON::decode<WorkspaceEntry>(R"({"name":"s","kind":1,"mtimeMs":1})"), DecodingError);
  const auto falseFlags = ProtocolJSON::decode<WorkspaceEntry>(R"({"name":"a","kind":"file","mtimeMs":1,"link":false})");
  // A flag sent as false stays distinct from an absent one, so it is written out again below.
  EXPECT_EQ(falseFlags.link, false);
  EXPECT_EQ(ProtocolJSON::encode(falseFlags), R"({"kind":"file","link":false,"mtimeMs":1,"name":"a"})");
  EXPECT_EQ(ProtocolJSON::encode(WorkspaceListing{.path = "/"}), R"({"entries":[],"path":"/"})");
}

TEST(WorkspaceRecordsTest, FailureRepliesNeverPassAsSuccess) {
  struct Case {
    std::string body;
    std::optional<WorkspaceFailure> failure;
  };
  // A present failure key means failure even if its value is unusable: null becomes failed with a
  // detail, and an unknown code becomes plain failed. Bodies without the key, including arrays and
  // text that is not JSON, give no failure.
  const std::vector<Case> cases = {
      {R"({"failure":{"code":"conflict","current":{"mtimeMs":5,"size":2}}})",
       WorkspaceFailure{.code = Code::conflict, .current = WorkspaceFileStamp{.mtimeMs = 5, .size = 2}}},
      {R"({"failure":null})", WorkspaceFailure{.code = Code::failed, .detail = "malformed failure"}},
      {R"({"failure":{"code":"brandNew"}})", WorkspaceFailure{.code = Code::failed}},
      {R"({"path":"/","entries":[]})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspaceReply::probe(c.body), c.failure) << c.body;
  EXPECT_EQ(WorkspaceReply::failure({.code = Code::locked}), R"({"failure":{"code":"locked"}})");
}

TEST(WorkspaceRecordsTest, EnvelopesRefuseReservedKeysAndSortTheirs) {
  // Body and envelope keys end up in one object sorted by name, so "path" falls between "p" and
  // "t".
  const auto text = WorkspaceEnvelope::makePlaintext(boost::json::object{{"path", "/a/b"}}, "/fs/list", 12, std::nullopt);
  EXPECT_EQ(text, R"({"p":"/fs/list","path":"/a/b","t":12})");
  EXPECT_EQ(WorkspaceEnvelope::makePlaintext(boost::json::object{}, "/x", 1, std::string("chan")), R"({"c":"chan","p":"/x","t":1})");
  try {
    // The key c is refused even though the last argument is empty and the envelope would write no
    // c of its own.
    WorkspaceEnvelope::makePlaintext(boost::json::object{{"c", 1}}, "/x", 1, std::nullopt);
    ADD_FAILURE() << "accepted a reserved key";
  } catch (const SealingError& e) {
    EXPECT_EQ(e.kind(), SealingError::Case::mismatch);
    EXPECT_EQ(e.field(), "request body uses reserved key p/t/c");
  }
  EXPECT_THROW(WorkspaceEnvelope::makePlaintext(boost::json::array{}, "/x", 1, std::nullopt), SealingError);
}

TEST(WorkspaceRecordsTest, DrainsWholeBlocksAndKeepsTheRest) {
  Bytes buffer{0, 0};
  EXPECT_TRUE(WorkspacePacket::drainBlocks(buffer).empty());
  // Each block follows a four-byte big-endian length. Here 0,0,0,2 takes a and b, so 6 bytes leave
  // the buffer; the next header wants 3 bytes but has one, so those 5 bytes stay for a later call.
  buffer = {0, 0, 0, 2, 'a', 'b', 0, 0, 0, 3, 'c'};
  const auto blocks = WorkspacePacket::drainBlocks(buffer);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (Bytes{'a', 'b'}));
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 3, 'c'}));
  // A zero length is refused, and the buffer keeps its four bytes.
  Bytes zero{0, 0, 0, 0};
  EXPECT_THROW(WorkspacePacket::drainBlocks(zero), SealingError);
  EXPECT_EQ(zero.size(), 4u);
  // Refused on the header alone, before any of the block's bytes have arrived.
  Bytes huge{0, 0x10, 0, 1};  // 1,048,577
  EXPECT_THROW(WorkspacePacket::drainBlocks(huge), SealingError);
  Bytes limit{0, 0x10, 0, 0};  // exactly 1,048,576: waits for its bytes
  EXPECT_TRUE(WorkspacePacket::drainBlocks(limit).empty());
  EXPECT_FALSE(WorkspacePacket::kindOf(3));
  EXPECT_EQ(WorkspacePacket::kindOf(2), WorkspacePacket::Kind::end);
  EXPECT_EQ(makeToken().size(), 22u);
}

}  // namespace
}  // namespace mobrel::protocol
