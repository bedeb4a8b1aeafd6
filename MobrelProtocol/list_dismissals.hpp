// What the user removed from the phone's lists: single tasks and whole projects of one
// computer. Every entry remembers the activity its tasks showed when it was made, so a task
// that later shows new activity brings its entry down and reappears.
//
// A plain value; its owner (the task store) serialises access. Ids, paths and times compare
// by canonical equivalence; times are ordered as text and never parsed. Lists built by the
// operations hold at most one entry per identity; a decoded record is taken as it comes.
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

struct ListDismissals {
  // The activity a task showed at one moment.
  struct Activity {
    std::string updatedAt;      // the task's updatedAt
    std::uint64_t message = 0;  // messageFingerprint of the task's lastMessage

    // The task's activity now; an absent last message counts as the empty text.
    static Activity of(const TaskRecord& task);
    // Whether `task` shows activity after this stored one: a later updatedAt, or the same
    // updatedAt with a different last message.
    bool isSuperseded(const TaskRecord& task) const;

    boost::json::value toJSON() const;
    static Activity fromJSON(const JSONReader& reader);
    bool operator==(const Activity& other) const;
    void hashInto(Hasher& hasher) const;
  };

  // One hidden task, identified by (agentId, taskId).
  struct Session {
    std::string agentId;
    std::string taskId;
    Activity activity;

    boost::json::value toJSON() const;
    static Session fromJSON(const JSONReader& reader);
    bool operator==(const Session& other) const;
    void hashInto(Hasher& hasher) const;
  };

  // One removed project, identified by (agentId, path).
  struct ProjectEntry {
    std::string agentId;
    std::string path;  // compared with a task's projectPath as text: a trailing slash differs
    std::map<std::string, Activity> activities;  // by task id, each task's activity at removal
    // Tasks not known at removal count as new activity when they start and update at or
    // after this time.
    std::string cutoff;

    boost::json::value toJSON() const;
    static ProjectEntry fromJSON(const JSONReader& reader);
    bool operator==(const ProjectEntry& other) const;
    void hashInto(Hasher& hasher) const;
  };

  std::vector<Session> sessions;
  std::vector<ProjectEntry> projects;

  // FNV-1a, 64 bits, over the UTF-8 bytes of `text`.
  static std::uint64_t messageFingerprint(std::string_view text) noexcept;

  bool hidesTask(const TaskRecord& task) const;
  bool hasProject(std::string_view agentId, std::string_view path) const;

  // Hides one task: replaces any entry for it and appends the new one.
  void dismissTask(const TaskRecord& task);
  // Removes a project: replaces any entry for it with one that records the activity of
  // `tasks` in that project (outside-project tasks excluded) and a cutoff that is the later
  // of `lastUsedAt` (possibly empty) and their newest update.
  void dismissProject(std::string_view agentId, std::string_view path, std::span<const TaskRecord> tasks,
                      std::string_view lastUsedAt);
  // Drops the entries that `tasks` supersede; true when anything was dropped.
  bool reconcile(std::span<const TaskRecord> tasks);
  // Adds the other record's entries, each replacing the entry of the same identity.
  void merge(const ListDismissals& other);
  // Removes every entry equal to one of the other record's entries.
  void subtract(const ListDismissals& other);

  boost::json::value toJSON() const;
  static ListDismissals fromJSON(const JSONReader& reader);
  bool operator==(const ListDismissals& other) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
