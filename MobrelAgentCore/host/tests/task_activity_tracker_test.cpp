/*
 * Feeds whole task lists to a TaskActivityTracker and checks the counts, the remembered statuses
 * and the changes that each fold returns. The first fold only sets the baseline, so the transition
 * tests call update twice and judge the second result. Time is an argument of update, which lets
 * the tests cover the thirty-second window without waiting.
 */
#include "MobrelAgentCore/host/task_activity_tracker.hpp"

#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using protocol::TaskStatus;
using namespace std::chrono_literals;

// `question` attaches an empty pending request; its presence alone separates a waitingInput task
// that asks something from an idle wait.
protocol::TaskRecord task(std::string id, TaskStatus status, bool question = false) {
  protocol::TaskRecord r{};
  r.id = std::move(id);
  r.status = status;
  if (question) r.pendingRequest = protocol::PendingRequest{};
  return r;
}

std::vector<protocol::TaskRecord> list(std::vector<protocol::TaskRecord> tasks) { return tasks; }

const TaskActivityTracker::Time t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

TEST(TaskActivityTrackerTest, TheFirstFoldCountsCurrentTasksButReportsNoChanges) {
  TaskActivityTracker tracker;
  // "c" and "d" share a status and differ only in the pending request, so one raises inputCount
  // and the other lands in idleWaits. "e" and "f" have already ended, yet report no change.
  const auto changes = tracker.update(list({task("a", TaskStatus::running), task("b", TaskStatus::waitingApproval),
                                          task("c", TaskStatus::waitingInput, true),
                                          task("d", TaskStatus::waitingInput), task("e", TaskStatus::completed),
                                          task("f", TaskStatus::failed)}),
                                    t0);
  EXPECT_EQ(changes, TaskActivityTracker::Changes{});
  EXPECT_EQ(tracker.runningCount, 1);
  EXPECT_EQ(tracker.approvalCount, 1);
  EXPECT_EQ(tracker.inputCount, 1);  // the idle wait of "d" does not count
  EXPECT_EQ(tracker.idleWaits, std::set<std::string>{"d"});
  // Stops the test here if no statuses were stored, since the next line dereferences them.
  ASSERT_TRUE(tracker.statuses);
  EXPECT_EQ(tracker.statuses->size(), 6u);
}

TEST(TaskActivityTrackerTest, TransitionsBetweenTwoFoldsCountAsTheShellExpects) {
  struct Case {
    const char* name;
    TaskStatus before;
    bool beforeQuestion;
    TaskStatus after;
    std::int64_t completed;
    std::int64_t failed;
  };
  // A completion counts from running or from an open question, not from an idle wait. Interrupted
  // counts as a failure, but a task that had already failed is not counted again when it becomes
  // interrupted.
  const std::vector<Case> cases = {
      {"running to completed", TaskStatus::running, false, TaskStatus::completed, 1, 0},
      {"question answered then completed", TaskStatus::waitingInput, true, TaskStatus::completed, 1, 0},
      {"idle wait to completed", TaskStatus::waitingInput, false, TaskStatus::completed, 0, 0},
      {"running to interrupted", TaskStatus::running, false, TaskStatus::interrupted, 0, 1},
      {"running to failed", TaskStatus::running, false, TaskStatus::failed, 0, 1},
      {"failed to interrupted", TaskStatus::failed, false, TaskStatus::interrupted, 0, 0},
      {"completed stays completed", TaskStatus::completed, false, TaskStatus::completed, 0, 0},
  };
  for (const auto& c : cases) {
    // A new tracker for each row: all rows use the id "a", and a shared one could suppress a
    // completion counted shortly before.
    TaskActivityTracker tracker;
    tracker.update(list({task("a", c.before, c.beforeQuestion)}), t0);
    const auto changes = tracker.update(list({task("a", c.after)}), t0 + 1s);
    EXPECT_EQ(changes.completed, c.completed) << c.name;
    EXPECT_EQ(changes.failed, c.failed) << c.name;
  }
}

TEST(TaskActivityTrackerTest, ATaskNewToTheListNeverCounts) {
  TaskActivityTracker tracker;
  tracker.update({}, t0);
  EXPECT_EQ(tracker.update(list({task("a", TaskStatus::completed)}), t0 + 1s), TaskActivityTracker::Changes{});
}

TEST(TaskActivityTrackerTest, ACompletionIsCountedOnceWithinThirtySecondsAndAgainAfter) {
  TaskActivityTracker tracker;
  tracker.update(list({task("a", TaskStatus::running)}), t0);
  EXPECT_EQ(tracker.update(list({task("a", TaskStatus::completed)}), t0 + 1s).completed, 1);
  // Back to running, so that the next fold sees a fresh transition to completed.
  tracker.update(list({task("a", TaskStatus::running)}), t0 + 5s);
  EXPECT_EQ(tracker.update(list({task("a", TaskStatus::completed)}), t0 + 30s).completed, 0);  // 29 s after
  tracker.update(list({task("a", TaskStatus::running)}), t0 + 40s);
  // 40 s after the counted completion at 1 s, though only 11 s after the suppressed one at 30 s: a
  // suppressed completion does not restart the window.
  EXPECT_EQ(tracker.update(list({task("a", TaskStatus::completed)}), t0 + 41s).completed, 1);
}

TEST(TaskActivityTrackerTest, AnIdListedTwiceTakesItsFirstRecordsStatus) {
  TaskActivityTracker tracker;
  tracker.update(list({task("a", TaskStatus::running)}), t0);
  // Had the second record won, this would count as a completion.
  EXPECT_EQ(tracker.update(list({task("a", TaskStatus::running), task("a", TaskStatus::completed)}), t0 + 1s),
            TaskActivityTracker::Changes{});
  ASSERT_TRUE(tracker.statuses);
  // The remembered status also comes from the first record, so the next fold would compare against
  // running.
  EXPECT_EQ(tracker.statuses->at("a"), TaskStatus::running);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
