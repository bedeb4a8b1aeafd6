// What the real-peer tests of the hostile-string table share: what became of a row's request on
// its task, and the check that a deciding text read back is what the tool received.
#pragma once

#include "testing/connector_test_support.hpp"
#include "testing/hostile_strings.hpp"

#include "MobrelConnectorKit/store/task_store.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

namespace mobrel::testing::hostile {

enum class Outcome {
  asked,     // a pending request on the task
  declined,  // the task's note says Mobrel declined it
  refused,   // neither before the turn ended: the peer did not send the call on
};

inline const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::asked: return "asked";
    case Outcome::declined: return "declined";
    case Outcome::refused: return "refused by the peer";
  }
  return "?";
}

inline bool isDeclinedNote(const std::optional<std::string>& message) {
  return message && message->find("Mobrel 拒绝了这次") != std::string::npos;
}

// Waits for what becomes of the row's request on task `id`.
inline kit::Awaitable<Outcome> outcomeOf(std::shared_ptr<kit::TaskStore> store, std::string id, std::string what,
                                         std::chrono::milliseconds limit = kTestTimeout) {
  std::optional<Outcome> outcome;
  co_await eventually([&] {
    const auto task = store->task(id);
    if (!task) return false;
    if (task->pendingRequest) {
      outcome = Outcome::asked;
    } else if (isDeclinedNote(task->lastMessage)) {
      outcome = Outcome::declined;
    } else if (task->status == protocol::TaskStatus::completed || task->status == protocol::TaskStatus::failed ||
               task->status == protocol::TaskStatus::interrupted) {
      outcome = Outcome::refused;
    }
    return outcome.has_value();
  }, what, limit);
  co_return *outcome;
}

// Whether the outcome is one the row allows: two merging keys are declined; a long line may be
// declined (it may be past what the connector shows whole); a lone surrogate is the peer's to
// refuse; every other row is asked, or refused by the peer itself.
// `peerRefused` says the peer told the model it would not run the call (its own checks): a
// call that is then never asked is as good as declined.
inline ::testing::AssertionResult expectedOutcome(const Row& row, Outcome outcome, bool peerRefused = false) {
  std::cout << "hostile row \"" << row.name << "\": " << outcomeName(outcome) << "\n";
  bool fine = outcome == Outcome::asked || (outcome == Outcome::refused && peerRefused);
  if (row.mergedKeys) fine = outcome == Outcome::declined;
  if (row.longLine) fine = outcome != Outcome::refused;
  if (row.loneSurrogate) fine = true;
  if (fine) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << row.name << " was " << outcomeName(outcome);
}

// The shown text, read back through the rule, equals `received` (what the tool recorded).
inline ::testing::AssertionResult readsBackAs(const std::optional<CodePoints>& shown, const CodePoints& received) {
  if (!shown) return ::testing::AssertionFailure() << "the shown text is not one the rule writes";
  if (*shown == received) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the phone reads\n  " << describe(*shown) << "\nthe tool received\n  "
                                       << describe(received);
}

// The members shown, read back, are the ones the tool received, in order, keys and values.
inline ::testing::AssertionResult readsBackAs(const std::optional<Members>& shown, const Members& received) {
  auto text = [](const Members& members) {
    std::string out;
    for (const auto& [key, value] : members) out += "\n  " + describe(key) + " = " + describe(value);
    return out;
  };
  if (!shown) return ::testing::AssertionFailure() << "the shown arguments are no object of texts";
  if (*shown == received) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the phone reads" << text(*shown) << "\nthe tool received" << text(received);
}

}  // namespace mobrel::testing::hostile
