/*
 * Keeps the record of dismissed tasks and projects and decides when an entry has lapsed.
 * Dismissing stores a snapshot of the activity seen at that moment; hidesTask then looks at
 * identity alone, so an entry goes on hiding until reconcile compares the snapshots with current
 * tasks and drops it. Ids, paths and times go through the canonical comparison helpers, and
 * hashing normalises the same texts so that it agrees with equality. Each operation that adds an
 * entry first removes the one with the same identity. Merge and subtract combine two records, by
 * identity and by full equality respectively.
 */
#include "MobrelProtocol/list_dismissals.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {

bool same(std::string_view a, std::string_view b) { return unicode::canonicallyEqual(a, b); }
// Time texts in text order; the empty text sorts before every time.
bool sortsBefore(std::string_view a, std::string_view b) { return unicode::canonicalCompare(a, b) < 0; }

void hashText(Hasher& h, std::string_view text) {
  // Canonically equal texts compare equal, so they must hash alike.
  h.feed(unicode::nfc(text));
}

bool isOutsideProject(const TaskRecord& task) { return task.outsideProject.value_or(false); }

std::uint64_t lastMessageFingerprint(const TaskRecord& task) {
  return ListDismissals::messageFingerprint(task.lastMessage ? std::string_view(*task.lastMessage) : std::string_view());
}

// The stored activity under `taskId`, matched by canonical equivalence like every id.
const ListDismissals::Activity* findActivity(const std::map<std::string, ListDismissals::Activity>& activities,
                                             const std::string& taskId) {
  // The map orders its keys by bytes, so the quick lookup finds only an identical spelling. The
  // scan after it catches an id that is canonically equal but encoded differently.
  if (const auto it = activities.find(taskId); it != activities.end()) return &it->second;
  for (const auto& [id, activity] : activities) {
    if (same(id, taskId)) return &activity;
  }
  return nullptr;
}

bool belongsToProject(const TaskRecord& task, const ListDismissals::ProjectEntry& entry) {
  return same(task.agentId, entry.agentId) && same(task.projectPath, entry.path) && !isOutsideProject(task);
}

// A task recorded at removal is judged by its own snapshot alone; the cutoff serves only tasks the
// entry does not know. With cutoff "10:00", an unknown task started at "10:00" and updated at
// "10:02" is new, because equality counts. One started at "09:50" and updated at "10:05" is not,
// because it already existed before the cutoff.
bool showsNewActivity(const TaskRecord& task, const ListDismissals::ProjectEntry& entry) {
  if (const auto* stored = findActivity(entry.activities, task.id)) return stored->isSuperseded(task);
  return !sortsBefore(task.startedAt, entry.cutoff) && !sortsBefore(task.updatedAt, entry.cutoff);
}

template <class T, class Pred>
bool removeWhere(std::vector<T>& items, Pred pred) {
  const auto before = items.size();
  // remove_if keeps the remaining items in their order, which matters because the record's
  // equality and hash depend on list order. The size difference tells the caller whether anything
  // went.
  items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
  return items.size() != before;
}

void removeSession(std::vector<ListDismissals::Session>& sessions, std::string_view agentId, std::string_view taskId) {
  removeWhere(sessions, [&](const auto& s) { return same(s.agentId, agentId) && same(s.taskId, taskId); });
}

void removeProject(std::vector<ListDismissals::ProjectEntry>& projects, std::string_view agentId, std::string_view path) {
  removeWhere(projects, [&](const auto& p) { return same(p.agentId, agentId) && same(p.path, path); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Activity

std::uint64_t ListDismissals::messageFingerprint(std::string_view text) noexcept {
  // The bytes are hashed as they stand, without normalisation. Empty text skips the loop and
  // yields the starting value, which is also what a task without a last message gets. Stored
  // snapshots hold these results, so changing either constant would make every stored message look
  // different.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

ListDismissals::Activity ListDismissals::Activity::of(const TaskRecord& task) {
  return {.updatedAt = task.updatedAt, .message = lastMessageFingerprint(task)};
}

bool ListDismissals::Activity::isSuperseded(const TaskRecord& task) const {
  // Time decides first and the message only breaks a tie. Against a stored "10:00", a task at
  // "10:05" supersedes and one at "09:55" does not, even if its message differs; at "10:00" the
  // fingerprints are compared. A stale copy of a task therefore cannot bring an entry down.
  const int order = unicode::canonicalCompare(task.updatedAt, updatedAt);
  if (order != 0) return order > 0;
  return lastMessageFingerprint(task) != message;
}

json::value ListDismissals::Activity::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("updatedAt", updatedAt);
  o.emplace("message", message);
  return o;
}

ListDismissals::Activity ListDismissals::Activity::fromJSON(const JSONReader& r) {
  // Read as unsigned because a fingerprint uses all 64 bits: that of the empty text is already
  // above the largest signed value.
  return {.updatedAt = r.string("updatedAt"), .message = r.unsignedInteger("message")};
}

bool ListDismissals::Activity::operator==(const Activity& other) const {
  return message == other.message && same(updatedAt, other.updatedAt);
}

void ListDismissals::Activity::hashInto(Hasher& h) const {
  hashText(h, updatedAt);
  h.feed(message);
}

// ---------------------------------------------------------------------------------------
// Session

json::value ListDismissals::Session::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("agentId", agentId);
  o.emplace("taskId", taskId);
  o.emplace("activity", activity.toJSON());
  return o;
}

ListDismissals::Session ListDismissals::Session::fromJSON(const JSONReader& r) {
  return {.agentId = r.string("agentId"), .taskId = r.string("taskId"), .activity = r.record<Activity>("activity")};
}

bool ListDismissals::Session::operator==(const Session& other) const {
  return same(agentId, other.agentId) && same(taskId, other.taskId) && activity == other.activity;
}

void ListDismissals::Session::hashInto(Hasher& h) const {
  hashText(h, agentId);
  hashText(h, taskId);
  h.feed(activity);
}

// ---------------------------------------------------------------------------------------
// ProjectEntry

json::value ListDismissals::ProjectEntry::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("agentId", agentId);
  o.emplace("path", path);
  json::object a(ProtocolJSON::treeStorage());
  for (const auto& [id, activity] : activities) a.emplace(id, activity.toJSON());
  o.emplace("activities", std::move(a));
  o.emplace("cutoff", cutoff);
  return o;
}

ListDismissals::ProjectEntry ListDismissals::ProjectEntry::fromJSON(const JSONReader& r) {
  ProjectEntry out{.agentId = r.string("agentId"), .path = r.string("path")};
  const JSONReader a = r.member("activities");
  // The keys here are task ids and not fixed field names, so the object is walked and each key is
  // used to read its own record.
  for (const auto& kv : a.object()) {
    const std::string_view id(kv.key().data(), kv.key().size());
    out.activities.insert_or_assign(std::string(id), a.record<Activity>(id));
  }
  out.cutoff = r.string("cutoff");
  return out;
}

bool ListDismissals::ProjectEntry::operator==(const ProjectEntry& other) const {
  if (!same(agentId, other.agentId) || !same(path, other.path) || !same(cutoff, other.cutoff)) return false;
  // The map's own equality would compare keys by bytes. Equal sizes plus a canonical match for
  // each id make differently encoded ids count as the same.
  if (activities.size() != other.activities.size()) return false;
  for (const auto& [id, activity] : activities) {
    const auto* match = findActivity(other.activities, id);
    if (match == nullptr || !(*match == activity)) return false;
  }
  return true;
}

void ListDismissals::ProjectEntry::hashInto(Hasher& h) const {
  hashText(h, agentId);
  hashText(h, path);
  // Order-independent over the map, since two maps whose keys are only canonically equal
  // may iterate in different orders.
  std::uint64_t combined = 0;
  // Each pair gets its own Hasher, which ties an id to its activity before the results are summed.
  // Unsigned addition wraps and ignores order: entry hashes 5 and 9 give 14 either way.
  for (const auto& [id, activity] : activities) {
    Hasher one;
    hashText(one, id);
    one.feed(activity);
    combined += one.value();
  }
  h.feed(activities.size());
  h.feed(combined);
  hashText(h, cutoff);
}

// ---------------------------------------------------------------------------------------
// Operations

bool ListDismissals::hasProject(std::string_view agentId, std::string_view path) const {
  return std::any_of(projects.begin(), projects.end(),
                     [&](const ProjectEntry& p) { return same(p.agentId, agentId) && same(p.path, path); });
}

bool ListDismissals::hidesTask(const TaskRecord& task) const {
  const bool hiddenAlone = std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) {
    return same(s.agentId, task.agentId) && same(s.taskId, task.id);
  });
  if (hiddenAlone) return true;
  // An outside-project task can carry the path of a removed project, yet only an entry of its own
  // may hide it. belongsToProject makes the same exception, so such a task cannot bring a project
  // entry down either.
  if (isOutsideProject(task)) return false;
  return hasProject(task.agentId, task.projectPath);
}

void ListDismissals::dismissTask(const TaskRecord& task) {
  removeSession(sessions, task.agentId, task.id);
  sessions.push_back({.agentId = task.agentId, .taskId = task.id, .activity = Activity::of(task)});
}

void ListDismissals::dismissProject(std::string_view agentId, std::string_view path, std::span<const TaskRecord> tasks,
                                    std::string_view lastUsedAt) {
  removeProject(projects, agentId, path);
  ProjectEntry entry{.agentId = std::string(agentId), .path = std::string(path)};
  // Points into `tasks`, so the search for the latest update copies no text; null means that no
  // task matched.
  const std::string* newest = nullptr;
  for (const TaskRecord& task : tasks) {
    if (!same(task.agentId, agentId) || !same(task.projectPath, path) || isOutsideProject(task)) continue;
    // The later of two tasks that share an id wins, also when the ids are only canonically equal.
    std::string key = task.id;
    // Reusing the spelling already in the map makes the insert below replace that entry; a
    // canonically equal key with other bytes would add a second one.
    for (const auto& [id, _] : entry.activities) {
      if (same(id, task.id)) {
        key = id;
        break;
      }
    }
    entry.activities.insert_or_assign(std::move(key), Activity::of(task));
    if (newest == nullptr || sortsBefore(*newest, task.updatedAt)) newest = &task.updatedAt;
  }
  // With a newest update of "10:00", a `lastUsedAt` of "10:05" raises the cutoff to "10:05", while
  // an empty one sorts first and leaves "10:00". Without matching tasks the cutoff is `lastUsedAt`
  // itself, and if that is empty too, any task unknown to the entry counts as new.
  entry.cutoff = newest != nullptr ? *newest : std::string(lastUsedAt);
  if (sortsBefore(entry.cutoff, lastUsedAt)) entry.cutoff = std::string(lastUsedAt);
  projects.push_back(std::move(entry));
}

bool ListDismissals::reconcile(std::span<const TaskRecord> tasks) {
  if (tasks.empty()) return false;
  // An entry whose task is absent from `tasks` stays, so a partial list does not bring hidden
  // tasks back.
  const bool droppedSessions = removeWhere(sessions, [&](const Session& s) {
    return std::any_of(tasks.begin(), tasks.end(), [&](const TaskRecord& task) {
      return same(task.agentId, s.agentId) && same(task.id, s.taskId) && s.activity.isSuperseded(task);
    });
  });
  // One task with new activity drops the entry for the whole project, so its other tasks reappear
  // too unless they have session entries of their own.
  const bool droppedProjects = removeWhere(projects, [&](const ProjectEntry& p) {
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const TaskRecord& task) { return belongsToProject(task, p) && showsNewActivity(task, p); });
  });
  // Both removals have already run by now; joining the calls themselves with || would skip the
  // projects whenever a session was dropped.
  return droppedSessions || droppedProjects;
}

void ListDismissals::merge(const ListDismissals& other) {
  // Copies first: `other` may be this record.
  const auto otherSessions = other.sessions;
  const auto otherProjects = other.projects;
  // The other record wins on a shared identity even if its snapshot is older, and its entries move
  // to the end of the list.
  for (const Session& s : otherSessions) {
    removeSession(sessions, s.agentId, s.taskId);
    sessions.push_back(s);
  }
  for (const ProjectEntry& p : otherProjects) {
    removeProject(projects, p.agentId, p.path);
    projects.push_back(p);
  }
}

void ListDismissals::subtract(const ListDismissals& other) {
  // Copies again, since `other` may be this record and removal would otherwise shift the lists
  // being searched.
  const auto otherSessions = other.sessions;
  const auto otherProjects = other.projects;
  // The match is on the full entry, snapshot included. A task dismissed again after newer activity
  // therefore keeps its newer entry when an older copy is subtracted.
  removeWhere(sessions, [&](const Session& s) {
    return std::find(otherSessions.begin(), otherSessions.end(), s) != otherSessions.end();
  });
  removeWhere(projects, [&](const ProjectEntry& p) {
    return std::find(otherProjects.begin(), otherProjects.end(), p) != otherProjects.end();
  });
}

// ---------------------------------------------------------------------------------------
// Coding

json::value ListDismissals::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("sessions", toJSONArray(sessions));
  o.emplace("projects", toJSONArray(projects));
  return o;
}

ListDismissals ListDismissals::fromJSON(const JSONReader& r) {
  return {.sessions = r.records<Session>("sessions"), .projects = r.records<ProjectEntry>("projects")};
}

// Entry order counts here as it does in the defaulted equality, unlike the activities inside a
// project entry.
void ListDismissals::hashInto(Hasher& h) const {
  h.feed(sessions);
  h.feed(projects);
}

std::size_t ListDismissals::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
