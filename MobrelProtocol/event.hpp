// One message from this computer to the phone: a full snapshot, a changed or removed task,
// a command's result, a notice for the user, or a page of a transcript. Each event carries
// exactly the member of its kind.
//
// The factories are what the rest of the system uses; they set the kind's member and
// nothing else. The plain aggregate can hold any mix, but only the kind's member is ever
// written, and an event without it cannot be encoded.
#pragma once

#include "MobrelProtocol/message.hpp"
#include "MobrelProtocol/raw_value.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

// A notice for the user about one task.
struct Notify {
  // Why the user is told. The JSON values are the upper-case texts, not the case names.
  enum class Category {
    taskApproval,  // a pending request waits to be allowed or denied
    taskInput,     // the task waits for an answer
    taskDone,      // a turn finished
    taskFailed,    // a turn failed; also the notice that the computer needs a macOS permission
  };

  std::string taskId;
  Category category = Category::taskDone;
  std::string title;
  std::string body;
  std::optional<std::string> requestId;  // for an approval: the pending request's id
  std::optional<std::string> agentName;  // this computer's task store leaves it absent

  static Notify approval(std::string taskId, std::string requestId, std::string title, std::string body,
                         std::optional<std::string> agentName = std::nullopt);
  static Notify input(std::string taskId, std::string title, std::string body,
                      std::optional<std::string> agentName = std::nullopt);
  static Notify done(std::string taskId, std::string title, std::string body,
                     std::optional<std::string> agentName = std::nullopt);
  static Notify failed(std::string taskId, std::string title, std::string body,
                       std::optional<std::string> agentName = std::nullopt);

  boost::json::value toJSON() const;
  static Notify fromJSON(const JSONReader& reader);
  bool operator==(const Notify&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

template <>
struct RawValueTraits<Notify::Category> {
  static constexpr std::string_view typeName = "Notify.Category";
  static constexpr std::array cases{
      RawCase<Notify::Category>{Notify::Category::taskApproval, "TASK_APPROVAL"},
      RawCase<Notify::Category>{Notify::Category::taskInput, "TASK_INPUT"},
      RawCase<Notify::Category>{Notify::Category::taskDone, "TASK_DONE"},
      RawCase<Notify::Category>{Notify::Category::taskFailed, "TASK_FAILED"},
  };
};

enum class EventKind { snapshot, taskUpdated, taskRemoved, commandResult, notify, taskMessages };

template <>
struct RawValueTraits<EventKind> {
  static constexpr std::string_view typeName = "Event.Kind";
  static constexpr std::array cases{
      RawCase<EventKind>{EventKind::snapshot, "snapshot"},
      RawCase<EventKind>{EventKind::taskUpdated, "taskUpdated"},
      RawCase<EventKind>{EventKind::taskRemoved, "taskRemoved"},
      RawCase<EventKind>{EventKind::commandResult, "commandResult"},
      RawCase<EventKind>{EventKind::notify, "notify"},
      RawCase<EventKind>{EventKind::taskMessages, "taskMessages"},
  };
};

struct Event {
  using Kind = EventKind;

  Kind kind = Kind::snapshot;
  std::optional<Snapshot> snapshot;            // kind snapshot
  std::optional<TaskRecord> task;              // kind taskUpdated
  std::optional<std::string> taskId;           // kind taskRemoved
  std::optional<CommandResult> commandResult;  // kind commandResult
  std::optional<Notify> notify;                // kind notify
  std::optional<TaskMessages> taskMessages;    // kind taskMessages

  // One factory per kind; the member names are taken by the fields, hence the prefix.
  static Event makeSnapshot(Snapshot snapshot);
  static Event makeTaskUpdated(TaskRecord task);
  static Event makeTaskRemoved(std::string taskId);
  static Event makeCommandResult(CommandResult result);
  static Event makeNotify(Notify notify);
  static Event makeTaskMessages(TaskMessages page);

  // Whether the member of `kind` is present.
  bool hasPayload() const noexcept;

  // Throws EncodingError ("payload for kind <kind> is missing") when the kind's member is
  // absent; other members are never written.
  boost::json::value toJSON() const;
  static Event fromJSON(const JSONReader& reader);
  bool operator==(const Event&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
