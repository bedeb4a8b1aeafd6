/*
 * Exercises relay credentials from the bare record up to the stores that keep it: headers, socket
 * address and keys derived from a record, its JSON form, then saving and loading through a secret
 * store. The record tests start from one fixed sample and change it a field at a time. The
 * keychain tests reach the stored item both through the credential store and directly beneath it,
 * so they can plant broken bytes and check what a load leaves behind. A load reports its outcome
 * as a value, while a save or removal that cannot be done throws.
 */
#include "MobrelAgentCore/relay/relay_credentials.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

// Leaves pairId, pairKey and offerKey unset, so a test that needs one adds it itself. Separate
// calls return equal records, which lets a test compare a loaded record with a fresh sample().
RelayCredentials sample() {
  RelayCredentials c;
  c.relayURL = "https://relay.example.com";
  c.agentId = "agent-1";
  c.agentToken = "token-secret-value";
  return c;
}

TEST(RelayCredentialsTest, AgentHeadersCarryTokenIdVersionAndPairHintOnlyWhenNonEmpty) {
  auto c = sample();
  auto headers = c.agentHeaders();
  EXPECT_EQ(headers.at("Authorization"), "Bearer token-secret-value");
  EXPECT_EQ(headers.at("X-Agent-Id"), "agent-1");
  EXPECT_EQ(headers.at("X-Protocol-Version"), "3.9");
  EXPECT_FALSE(headers.contains("X-Pair-Hint"));
  // Empty is a separate case from unset: both must leave the header out rather than send it blank.
  c.pairId = "";
  EXPECT_FALSE(c.agentHeaders().contains("X-Pair-Hint"));
  c.pairId = "pair-7";
  EXPECT_EQ(c.agentHeaders().at("X-Pair-Hint"), "pair-7");
  // Authorization, agent id and protocol version plus the hint make four; the count fails if
  // another header slips in.
  EXPECT_EQ(c.agentHeaders().size(), 4u);
}

TEST(RelayCredentialsTest, WebSocketURLAppendsAgentWsAndMapsTheScheme) {
  struct Case {
    std::string relay;
    std::optional<std::string> expected;
  };
  // Covers how the path is joined: "/base" and "/base/" both give "/base/agent/ws", with no
  // doubled slash, and a port such as 444 survives. An unexpected scheme such as ftp becomes wss,
  // so it never falls back to plain ws. The unclosed IPv6 bracket yields nullopt instead of an
  // exception.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/base", "ws://127.0.0.1:8080/base/agent/ws"},
      {"http://127.0.0.1:8080/base/", "ws://127.0.0.1:8080/base/agent/ws"},
      {"https://relay.example.com", "wss://relay.example.com/agent/ws"},
      {"https://relay.example.com:444/r", "wss://relay.example.com:444/r/agent/ws"},
      {"ftp://relay.example.com", "wss://relay.example.com/agent/ws"},
      {"HTTP://127.0.0.1", "wss://127.0.0.1/agent/ws"},  // only the exact "http" is plain
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto creds = sample();
    creds.relayURL = c.relay;
    EXPECT_EQ(creds.webSocketURL(), c.expected) << c.relay;
  }
}

TEST(RelayCredentialsTest, KeysDecodeOnlyWhenWellFormed) {
  auto c = sample();
  EXPECT_FALSE(c.groupKey());
  EXPECT_FALSE(c.offerPrivateKey());
  c.pairKey = "not base64!";
  // Well-formed base64url, but of 31 bytes where the key needs 32, so this fails only if the
  // decoded length is checked as well as the alphabet.
  c.offerKey = protocol::Base64URL::encode(std::vector<std::uint8_t>(31, 1));
  EXPECT_FALSE(c.groupKey());
  EXPECT_FALSE(c.offerPrivateKey());

  auto offered = sample().withNewOfferKey();
  ASSERT_TRUE(offered.offerKey);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(offered.offerKey->size(), 43u);
  EXPECT_TRUE(offered.offerPrivateKey());
  EXPECT_NE(offered, sample());  // the offer key alone makes records differ
  // Two calls on equal records give different keys, so the key does not depend on the record's
  // other fields.
  EXPECT_NE(offered.offerKey, sample().withNewOfferKey().offerKey);

  const auto key = protocol::PairKey::generate();
  auto paired = offered.withPairKey(key);
  // Once the pair key is in place the offer key has done its work, and the returned record no
  // longer carries it.
  EXPECT_FALSE(paired.offerKey);
  ASSERT_TRUE(paired.groupKey());
  EXPECT_EQ(*paired.groupKey(), key);
  EXPECT_EQ(paired.pairKey->size(), 43u);
}

TEST(RelayCredentialsTest, JSONFormRoundTripsAndRefusesBrokenRecords) {
  auto c = sample().withNewOfferKey();
  c.pairId = "pair-1";
  // pairId and offerKey are set here while pairKey is not, so the round trip covers optionals both
  // present and absent.
  EXPECT_EQ(RelayCredentials::fromJSONText(c.toJSONText()), c);
  // Other members are ignored; a missing optional reads as absent.
  auto read = RelayCredentials::fromJSONText(
      R"({"relayURL":"https:\/\/r.example","agentId":"a","agentToken":"t","extra":1})");
  // JSON allows a slash to be written with a backslash before it; the reader must undo that before
  // the URL is checked.
  EXPECT_EQ(read.relayURL, "https://r.example");
  EXPECT_FALSE(read.pairId);
  EXPECT_THROW(RelayCredentials::fromJSONText(R"({"relayURL":"not a url","agentId":"a","agentToken":"t"})"),
               protocol::DecodingError);
  EXPECT_THROW(RelayCredentials::fromJSONText(R"({"relayURL":"https://r","agentId":"a"})"), protocol::DecodingError);
}

// Puts the credential store and the raw accessors over one shared secret store, so bytes planted
// by putRaw are what the next load sees.
class KeychainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("mobrel-credentials-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Neither folder is created here, so the store has to make them; that is what lets the
    // permission test check the folder's mode.
    secrets_ = std::make_shared<platform::FileSecretStore>(dir_ / "mobrel" / "keychain.json");
    store_ = std::make_unique<KeychainCredentialStore>(secrets_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void putRaw(std::string_view data) { secrets_->set(Keychain::service, Keychain::account, data); }
  std::optional<std::string> raw() { return secrets_->get(Keychain::service, Keychain::account); }

  fs::path dir_;
  std::shared_ptr<platform::FileSecretStore> secrets_;
  std::unique_ptr<KeychainCredentialStore> store_;
};

TEST_F(KeychainStoreTest, SaveLoadReplaceAndDelete) {
  EXPECT_TRUE(store_->load().unpaired());
  store_->remove();  // nothing stored: nothing happens
  auto c = sample().withNewOfferKey();
  store_->save(c);
  auto loaded = store_->load();
  ASSERT_TRUE(loaded.credentials());
  EXPECT_EQ(*loaded.credentials(), c);

  c.pairId = "pair-2";
  store_->save(c);
  EXPECT_EQ(*store_->load().credentials(), c);

  store_->remove();
  EXPECT_TRUE(store_->load().unpaired());
}

TEST_F(KeychainStoreTest, TheFileIsPrivateAndTheSecretsAreNeverLogged) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // Attached before the save so that both the save and the load are captured, and detached again
  // before the stream it writes to goes out of scope.
  platform::addLogSink(sink);
  auto c = sample().withNewOfferKey().withPairKey(protocol::PairKey::generate());
  store_->save(c);
  (void)store_->load();
  platform::removeLogSink(sink);

  struct stat file {}, folder{};
  ASSERT_EQ(::stat(secrets_->file().c_str(), &file), 0);
  ASSERT_EQ(::stat(secrets_->file().parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(captured.str().find(c.agentToken), std::string::npos);
  EXPECT_EQ(captured.str().find(*c.pairKey), std::string::npos);
}

TEST_F(KeychainStoreTest, PreKeyExchangeRecordIsDiscardedAsProtocolUpgraded) {
  putRaw(R"({"pairId":"p","pairKey":"k"})");
  // The load that reports the upgrade also deletes the old item, so it is reported once and the
  // next load is plainly unpaired.
  EXPECT_TRUE(store_->load().protocolUpgraded());
  EXPECT_FALSE(raw());
  EXPECT_TRUE(store_->load().unpaired());
}

TEST_F(KeychainStoreTest, UnreadableItemsFailWithTheDecodeStatusAndStayStored) {
  // The near misses matter most: a pairId beside an agentId, or a pairId that is a number, must
  // not be taken for the older record and discarded.
  const std::vector<std::string> items = {
      R"({"pairId":"p","agentId":"a"})",  // agentId present but record incomplete
      "{}",
      "[]",
      "not json",
      R"({"pairId":5})",
      R"({"relayURL":"::","agentId":"a","agentToken":"t"})",
  };
  for (const auto& item : items) {
    putRaw(item);
    auto load = store_->load();
    ASSERT_TRUE(load.failure()) << item;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(load.failure()->rfind("Keychain error -26275 (", 0), 0u) << *load.failure();
    // The file is sound, its pairing record is not: it stays, and the text says where it is.
    EXPECT_NE(load.failure()->find(secrets_->file().string()), std::string::npos) << *load.failure();
    EXPECT_EQ(raw(), item);
  }
}

// A keychain file that is itself damaged is set aside by the store: the load is `unpaired`
// with a notice naming the file and where its bytes went, every load of this process says so,
// and a new pairing is saved over a fresh file.
TEST_F(KeychainStoreTest, ADamagedFileLoadsUnpairedWithANoticeAndANewPairingIsSaved) {
  const std::string whole = sample().toJSONText();
  // Three kinds of damage: an empty file, bytes that are not JSON, and a record cut off halfway.
  // An empty file counts as damaged, while a file that does not exist is simply unpaired.
  for (const std::string& bytes : {std::string(), std::string("\x01garbage"), whole.substr(0, whole.size() / 2)}) {
    SCOPED_TRACE(bytes);
    fs::remove_all(dir_);
    fs::create_directories(secrets_->file().parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the new store opens the file.
    std::ofstream(secrets_->file(), std::ios::binary) << bytes;
    auto secrets = std::make_shared<platform::FileSecretStore>(secrets_->file());
    KeychainCredentialStore store(secrets);
    // The second load must still give the notice, although the first has already dealt with the
    // damaged file.
    for (int round = 0; round < 2; ++round) {
      const auto load = store.load();
      ASSERT_TRUE(load.unpaired());
      const auto& notice = std::get<CredentialLoad::Unpaired>(load.value).notice;
      ASSERT_TRUE(notice);
      EXPECT_NE(notice->find(secrets_->file().string() + ".damaged"), std::string::npos) << *notice;
    }
    std::ifstream aside(secrets_->file().string() + ".damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), bytes);
    store.save(sample());
    EXPECT_EQ(*store.load().credentials(), sample());
  }
}

TEST_F(KeychainStoreTest, AnUnreadableStoreFailsTheLoadAndTheSave) {
  auto memory = std::make_shared<platform::InMemorySecretStore>();
  KeychainCredentialStore store(memory);
  memory->setUnreadable(true);
  auto load = store.load();
  ASSERT_TRUE(load.failure());
  EXPECT_EQ(load.failure()->rfind("Keychain error ", 0), 0u);
  // With the store unreadable, save must not claim success, since the caller would believe the
  // pairing was kept.
  EXPECT_THROW(store.save(sample()), KeychainError);
  // A pairing the store could not forget is not reported forgotten.
  EXPECT_THROW(store.remove(), KeychainError);
}

TEST(UnconfiguredCredentialStoreTest, StoresNothing) {
  UnconfiguredCredentialStore store;
  auto load = store.load();
  ASSERT_TRUE(load.failure());
  EXPECT_EQ(*load.failure(), "没有配置凭据存储");
  try {
    store.save(sample());
    // Reached only when save returns normally.
    FAIL() << "save must throw";
  } catch (const UnconfiguredCredentialStoreError& error) {
    EXPECT_STREQ(error.what(), "没有配置凭据存储");
  }
  // Unlike save, remove must not throw here: with nothing ever stored there is nothing left to
  // forget.
  store.remove();
  // An error built from a status alone has no bracketed detail after the number, unlike the load
  // failures above.
  EXPECT_EQ(KeychainError(-26275).what(), std::string("Keychain error -26275"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
