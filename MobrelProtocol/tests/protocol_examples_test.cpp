// The worked examples in docs/protocol.md are recomputed here: each record block, sealed
// under the page's key and nonce, must give the page's sealed text to the byte, and that
// text must open back to the record.
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/sealed_records.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "testing/nonce_sources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

struct Example {
  std::string record;
  std::string sealed;
};

// The fenced blocks "```json example:<Form>:record" and "```json example:<Form>:sealed".
std::map<std::string, Example> examplesOf(const std::string& page) {
  // Blocks are gathered by form name, so the record and sealed blocks of a form may come in either
  // order and anywhere on the page. If a form has just one of them, the other string stays empty
  // and the test fails on that form.
  std::map<std::string, Example> out;
  std::istringstream lines(page);
  std::string line;
  const std::string fence = "```json example:";
  while (std::getline(lines, line)) {
    // rfind with start position 0 can match only at the beginning of the line, so a fence quoted
    // in the middle of a sentence is passed over.
    if (line.rfind(fence, 0) != 0) continue;
    const std::string tag = line.substr(fence.size());
    // The last colon splits the tag: "SealedTask:record" gives the key "SealedTask" and the part
    // "record".
    const auto colon = tag.rfind(':');
    // Lines are joined without their line breaks, so a long text wrapped over several lines of the
    // page still equals the single line the encoder writes. Indentation is kept and would show up
    // as a difference in a sealed block. The inner loop also consumes the closing fence.
    std::string body, inner;
    while (std::getline(lines, inner) && inner != "```") body += inner;
    Example& e = out[tag.substr(0, colon)];
    (tag.substr(colon + 1) == "record" ? e.record : e.sealed) = body;
  }
  return out;
}

// Key bytes 0x00..0x1f; every seal of the page uses the nonce a0 a1 ... ab.
PairSealer pageSealer() {
  PairKey::Raw root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  // The lambda holds its own copy of the nonce, because the source is used after this function has
  // returned. It ignores its argument and hands out the same nonce each time; with a varying one
  // the sealed text could not be compared with a fixed page.
  return PairSealer(PairKey(root), mobrel::testing::NonceSourceAccess::make([nonce](std::string_view) { return nonce; }));
}

constexpr std::string_view kAgentId = "agent-1";

using Recompute = std::function<std::string(const PairSealer&, const std::string& record, std::string& reopened)>;

// Record and Sealed are deduced from both member pointers, so pairing the seal of one form with
// the open of another does not compile.
template <class Record, class Sealed>
Recompute recompute(Sealed (PairSealer::*seal)(const Record&) const, Record (PairSealer::*open)(const Sealed&) const) {
  return [seal, open](const PairSealer& s, const std::string& text, std::string& reopened) {
    const Sealed sealed = (s.*seal)(ProtocolJSON::decode<Record>(text));
    // The record comes back through the out parameter, so a single call gives the test both
    // directions to compare.
    reopened = ProtocolJSON::encode((s.*open)(sealed));
    return ProtocolJSON::encode(sealed);
  };
}

const std::map<std::string, Recompute>& forms() {
  // Built on the first call and kept until the program ends, which is why a reference can be
  // returned. The keys must match the form names in the page's fences letter for letter.
  static const std::map<std::string, Recompute> table{
      {"SealedAgent", recompute(&PairSealer::sealAgent, &PairSealer::openAgent)},
      {"SealedTask", recompute(&PairSealer::sealTask, &PairSealer::openTask)},
      {"SealedMessages", recompute(&PairSealer::sealMessages, &PairSealer::openMessages)},
      {"SealedResult", recompute(&PairSealer::sealResult, &PairSealer::openResult)},
      {"SealedCommand", recompute(&PairSealer::sealCommand, &PairSealer::openCommand)},
      {"SealedNotify",
       [](const PairSealer& s, const std::string& text, std::string& reopened) {
         const SealedNotify sealed = s.sealNotify(ProtocolJSON::decode<Notify>(text), kAgentId);
         reopened = ProtocolJSON::encode(s.openNotify(sealed));
         return ProtocolJSON::encode(sealed);
       }},
      {"SealedProjects",
       [](const PairSealer& s, const std::string& text, std::string& reopened) {
         const auto value = ProtocolJSON::parse(text);
         // This record block is a bare JSON array, not an object, so the reader is asked for
         // records without a member name, and the opened projects are put back into an array in
         // their order before encoding.
         const auto projects = JSONReader(value).records<Project>();
         const SealedProjects sealed = s.sealProjects(projects, kAgentId);
         boost::json::array back;
         for (const auto& p : s.openProjects(sealed)) back.push_back(p.toJSON());
         reopened = ProtocolJSON::encode(boost::json::value(std::move(back)));
         return ProtocolJSON::encode(sealed);
       }},
  };
  return table;
}

TEST(ProtocolExamples, EverySealedFormOnThePageIsRecomputedToTheByte) {
  const fs::path page = fs::path(MOBREL_SOURCE_DIR) / "docs/protocol.md";
  std::ifstream in(page);
  // Fatal, since an unreadable page would otherwise be reported as a missing example for each
  // form.
  ASSERT_TRUE(in) << page;
  std::stringstream text;
  text << in.rdbuf();
  const auto examples = examplesOf(text.str());
  const PairSealer sealer = pageSealer();
  for (const auto& [form, recompute] : forms()) {
    const auto found = examples.find(form);
    if (found == examples.end()) {
      // Not fatal: the loop goes on, so one run reports the trouble of all forms.
      ADD_FAILURE() << "docs/protocol.md has no worked example of " << form;
      continue;
    }
    const Example& example = found->second;
    std::string reopened;
    std::string sealed;
    try {
      sealed = recompute(sealer, example.record, reopened);
    } catch (const std::exception& e) {
      ADD_FAILURE() << form << ": the record block does not seal: " << e.what();
      continue;
    }
    EXPECT_EQ(sealed, example.sealed) << form << ": the page's sealed text differs from what the code writes";
    // The record block is written the way the encoder writes it, so a reader can compare.
    EXPECT_EQ(reopened, ProtocolJSON::encode(ProtocolJSON::parse(example.record))) << form;
  }
  // Forms without an example have been reported in the loop by now. If none is missing, a
  // differing count can only mean that the page has an extra form, such as one with a misspelt
  // name.
  EXPECT_EQ(examples.size(), forms().size()) << "an example names a form this test does not know";
}

}  // namespace
}  // namespace mobrel::protocol
