/*
 * Keeps the live state of built-in connectors and attached ACP agents and turns it into the list
 * the phone receives. The constructor fixes the set of built-in kinds and gives each one a flag
 * and a probe result; later calls change entries for those kinds but add none. Setters clean and
 * sort their input first, then take the mutex, compare with the stored value and answer whether it
 * changed. Reading the list copies the state under one lock and builds from the copy, applying the
 * length limits there.
 */
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace mobrel::kit {

using protocol::ConnectorInfo;
using protocol::ConnectorKind;
using protocol::ConnectorRef;
using protocol::ModelOption;

namespace {

std::string cut(const std::string& text, std::size_t limit) {
  return protocol::unicode::prefixCharacters(text, limit);
}

// A missing ref and a negative count both give 0, so a stored -3 is reported as 0.
std::int64_t countFor(const std::unordered_map<ConnectorRef, std::int64_t>& counts, const ConnectorRef& ref) {
  auto it = counts.find(ref);
  if (it == counts.end()) return 0;
  return std::max<std::int64_t>(0, it->second);
}

}  // namespace

ConnectorRegistry::ConnectorRegistry(std::vector<ConnectorDescriptor> descriptors,
                                     std::map<ConnectorKind, bool> enabledFlags,
                                     std::map<std::string, bool> acpOverrides)
    : acpEnabled_(std::move(acpOverrides)) {
  // The order of first appearance is kept, and connectorInfos later lists the kinds in it. Kinds
  // A, B, A leave A and B, with the first A's name, default and probe.
  std::set<ConnectorKind> seen;
  for (auto& d : descriptors) {
    if (!seen.insert(d.kind).second) continue;
    descriptors_.push_back(std::move(d));
  }
  // Every kept kind gets an entry in both maps here, and nothing erases them later. Flags given
  // for kinds without a descriptor are dropped.
  for (const auto& d : descriptors_) {
    auto flag = enabledFlags.find(d.kind);
    enabled_[d.kind] = flag != enabledFlags.end() ? flag->second : d.defaultEnabled;
    // A descriptor without a probe function gets a default ConnectorProbe, which is not available.
    probes_[d.kind] = d.probe ? d.probe() : ConnectorProbe{};
  }
}

// No lock is needed, because descriptors_ does not change after construction.
std::vector<ConnectorKind> ConnectorRegistry::kinds() const {
  std::vector<ConnectorKind> out;
  out.reserve(descriptors_.size());
  for (const auto& d : descriptors_) out.push_back(d.kind);
  return out;
}

bool ConnectorRegistry::isEnabled(ConnectorKind kind) const {
  if (kind == ConnectorKind::acp) return true;
  std::lock_guard lock(mutex_);
  auto it = enabled_.find(kind);
  return it != enabled_.end() && it->second;
}

std::set<ConnectorKind> ConnectorRegistry::enabledKinds() const {
  std::lock_guard lock(mutex_);
  std::set<ConnectorKind> out;
  for (const auto& [kind, on] : enabled_) {
    if (on) out.insert(kind);
  }
  return out;
}

bool ConnectorRegistry::setEnabled(ConnectorKind kind, bool enabled) {
  std::lock_guard lock(mutex_);
  auto it = enabled_.find(kind);
  // An unknown kind is refused rather than inserted, which keeps the keys of enabled_ equal to the
  // registered kinds.
  if (it == enabled_.end() || it->second == enabled) return false;
  it->second = enabled;
  return true;
}

bool ConnectorRegistry::isAvailable(ConnectorKind kind) const {
  std::lock_guard lock(mutex_);
  if (kind == ConnectorKind::acp) return !acpEntries_.empty();
  auto it = probes_.find(kind);
  return it != probes_.end() && it->second.available;
}

void ConnectorRegistry::refreshProbes() {
  // Probes run before the lock is taken, so a slow one does not hold up other callers and one may
  // call back into the registry. The results then go in together under one lock, so readers see
  // either the old set or the new one.
  std::vector<std::pair<ConnectorKind, ConnectorProbe>> results;
  results.reserve(descriptors_.size());
  for (const auto& d : descriptors_) results.emplace_back(d.kind, d.probe ? d.probe() : ConnectorProbe{});
  std::lock_guard lock(mutex_);
  // The whole entry is replaced, including any status and error that reportStatus had put there.
  for (auto& [kind, probe] : results) probes_[kind] = std::move(probe);
}

bool ConnectorRegistry::reportStatus(ConnectorInfo::Status status, std::optional<std::string> lastError,
                                     ConnectorKind kind) {
  std::lock_guard lock(mutex_);
  auto it = probes_.find(kind);
  // Availability comes from the probe alone: a report can change the health of an available
  // connector but cannot make an unavailable one appear.
  if (it == probes_.end() || !it->second.available) return false;
  if (it->second.status == status && it->second.lastError == lastError) return false;
  // The new value is built completely before it is assigned, so canStartTask is read from the old
  // entry and survives the report.
  it->second = ConnectorProbe{.available = true,
                              .status = status,
                              .lastError = std::move(lastError),
                              .canStartTask = it->second.canStartTask};
  return true;
}

std::optional<std::vector<ModelOption>> ConnectorRegistry::models(ConnectorKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(kind);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

// Builds a fresh list in input order, copying just the checked fields. An absent list, an empty
// one and one without a valid id all give nullopt, so models_ never holds an empty list.
std::optional<std::vector<ModelOption>> ConnectorRegistry::normalizedModels(
    const std::optional<std::vector<ModelOption>>& models) {
  std::vector<ModelOption> out;
  if (models) {
    std::unordered_set<std::string> ids;
    for (const auto& option : *models) {
      // The id is checked for validity before it is recorded, and the first option with a given id
      // wins even if a later one carries more detail.
      if (!ModelOption::isValidModelId(option.id) || !ids.insert(option.id).second) continue;
      ModelOption clean;
      clean.id = option.id;
      std::vector<std::string> efforts;
      if (option.efforts) {
        for (const auto& e : *option.efforts) {
          if (ModelOption::isValidEffort(e) && std::find(efforts.begin(), efforts.end(), e) == efforts.end()) {
            efforts.push_back(e);
          }
        }
      }
      // Cutting comes before the default is checked. With ten valid distinct efforts the last two
      // go, and a default naming the ninth is left unset, so a default is always one of the listed
      // efforts.
      if (efforts.size() > maxEfforts) efforts.resize(maxEfforts);
      std::string name = protocol::unicode::trimmed(option.displayName);
      if (name.empty()) name = option.id;
      clean.displayName = cut(name, maxDisplayNameLength);
      if (!efforts.empty()) clean.efforts = efforts;
      if (option.defaultEffort &&
          std::find(efforts.begin(), efforts.end(), *option.defaultEffort) != efforts.end()) {
        clean.defaultEffort = option.defaultEffort;
      }
      out.push_back(std::move(clean));
    }
  }
  if (out.empty()) return std::nullopt;
  // The limit applies after filtering, so invalid and repeated options use up no places: 30
  // options with 4 repeats leave 26, of which the first 24 stay.
  if (out.size() > maxModels) out.resize(maxModels);
  return out;
}

bool ConnectorRegistry::setModels(std::optional<std::vector<ModelOption>> models, ConnectorKind kind) {
  auto normalized = normalizedModels(models);
  std::lock_guard lock(mutex_);
  auto it = models_.find(kind);
  if (it == models_.end()) {
    if (!normalized) return false;
    models_.emplace(kind, std::move(*normalized));
    return true;
  }
  if (normalized && *normalized == it->second) return false;
  if (normalized) {
    it->second = std::move(*normalized);
  } else {
    // A list that normalises to nothing clears the stored one, and that counts as a change.
    models_.erase(it);
  }
  return true;
}

std::size_t ConnectorRegistry::acpCapacity() const {
  // The early 0 keeps the unsigned subtraction from wrapping round. Three built-in connectors
  // leave room for 13 agents, and 16 or more leave none.
  return descriptors_.size() >= maxConnectors ? 0 : maxConnectors - descriptors_.size();
}

int ConnectorRegistry::compareDisplayNames(const std::string& a, const std::string& b) {
  // A root-locale collator with numeric ordering at secondary strength: letter case is
  // ignored, accents still count, "Agent 2" sorts before "Agent 10".
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  // Without a collator the order falls back to plain bytes, where "Agent 10" comes before "Agent
  // 2" and capitals before small letters.
  if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  UErrorCode status = U_ZERO_ERROR;
  auto result = collator->compareUTF8(a, b, status);
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

bool ConnectorRegistry::setAcpEntries(std::vector<AcpEntry> entries) {
  // Two entries with one id would make the phone refuse every snapshot (its decoder rejects
  // repeated connector ids), so only the first one given is kept.
  std::vector<AcpEntry> unique;
  std::unordered_set<std::string> ids;
  for (auto& e : entries) {
    // The set takes its own copy of the id, so moving the entry afterwards is fine.
    if (ids.insert(e.id).second) unique.push_back(std::move(e));
  }
  kit::stableSort(unique, [](const AcpEntry& l, const AcpEntry& r) {
    int c = compareDisplayNames(l.displayName, r.displayName);
    if (c != 0) return c < 0;
    // Ids are distinct by now, so this tie-break gives one fixed order. The same agents arriving
    // in another order then compare equal below and report no change.
    return l.id < r.id;
  });
  // Cutting follows sorting, so the agents dropped are those last by name, not those that arrived
  // last.
  if (unique.size() > acpCapacity()) unique.resize(acpCapacity());
  std::lock_guard lock(mutex_);
  if (unique == acpEntries_) return false;
  // The overrides in acpEnabled_ are left alone, so an agent that goes away and comes back under
  // the same id keeps its flag.
  acpEntries_ = std::move(unique);
  return true;
}

std::vector<std::string> ConnectorRegistry::acpEntryIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(acpEntries_.size());
  for (const auto& e : acpEntries_) out.push_back(e.id);
  return out;
}

std::optional<std::string> ConnectorRegistry::acpDisplayName(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : acpEntries_) {
    if (e.id == id) return e.displayName;
  }
  return std::nullopt;
}

bool ConnectorRegistry::isAcpEnabled(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : acpEntries_) {
    if (e.id != id) continue;
    auto o = acpEnabled_.find(id);
    return o != acpEnabled_.end() ? o->second : e.defaultEnabled;
  }
  // An id without an entry is off, even when an override is stored for it.
  return false;
}

bool ConnectorRegistry::setAcpEnabled(bool enabled, const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& e : acpEntries_) {
    if (e.id != id) continue;
    auto o = acpEnabled_.find(id);
    bool current = o != acpEnabled_.end() ? o->second : e.defaultEnabled;
    if (current == enabled) return false;
    // Switching back stores a value rather than erasing the override. With a default of true,
    // setting false and then true leaves an override of true, which holds even if the default
    // later changes.
    acpEnabled_[id] = enabled;
    return true;
  }
  return false;
}

std::map<std::string, bool> ConnectorRegistry::acpEnabledOverrides() const {
  std::lock_guard lock(mutex_);
  return acpEnabled_;
}

std::vector<ConnectorInfo> ConnectorRegistry::connectorInfos(
    const std::unordered_map<ConnectorRef, std::int64_t>& taskCounts) const {
  std::map<ConnectorKind, ConnectorProbe> probes;
  std::map<ConnectorKind, bool> enabled;
  std::vector<AcpEntry> entries;
  std::map<std::string, bool> overrides;
  std::map<ConnectorKind, std::vector<ModelOption>> models;
  {
    // One lock covers all five copies, so flags, probes, models and agents in the result belong to
    // the same moment.
    std::lock_guard lock(mutex_);
    probes = probes_;
    enabled = enabled_;
    entries = acpEntries_;
    overrides = acpEnabled_;
    models = models_;
  }
  std::vector<ConnectorInfo> out;
  for (const auto& d : descriptors_) {
    auto p = probes.find(d.kind);
    const ConnectorProbe* probe = p != probes.end() ? &p->second : nullptr;
    const bool available = probe && probe->available;
    // Only availability decides this; a connector that is switched off is still listed, with
    // enabled false.
    if (!d.reportsWhenUnavailable && !available) continue;
    ConnectorInfo info{};
    info.kind = d.kind;
    info.displayName = cut(d.displayName, maxDisplayNameLength);
    info.available = available;
    auto f = enabled.find(d.kind);
    info.enabled = f != enabled.end() && f->second;
    info.status = probe ? probe->status : ConnectorInfo::Status::degraded;
    info.taskCount = countFor(taskCounts, ConnectorRef(d.kind));
    if (probe && probe->lastError) info.lastError = cut(*probe->lastError, maxLastErrorLength);
    // The field is written just when starting is not possible, and otherwise keeps ConnectorInfo's
    // default.
    if (probe && !probe->canStartTask) info.canStartTask = false;
    // Models stay stored while a connector is unavailable, so they show again as soon as a probe
    // finds it.
    if (available) {
      auto m = models.find(d.kind);
      if (m != models.end()) info.models = m->second;
      if (d.kind == ConnectorKind::codex || d.kind == ConnectorKind::claude) {
        info.canAutoApprove = true;
        info.canDeleteTasks = true;
      }
    }
    out.push_back(std::move(info));
  }
  for (const auto& e : entries) {
    ConnectorInfo info{};
    info.kind = ConnectorKind::acp;
    info.connectorId = e.id;
    info.displayName = cut(e.displayName, maxDisplayNameLength);
    // Having an entry is what makes an agent available, in line with isAvailable for acp.
    info.available = true;
    auto o = overrides.find(e.id);
    info.enabled = o != overrides.end() ? o->second : e.defaultEnabled;
    info.status = e.status;
    info.taskCount = countFor(taskCounts, ConnectorRef::acp(e.id));
    if (e.lastError) info.lastError = cut(*e.lastError, maxLastErrorLength);
    if (!e.canStartTask) info.canStartTask = false;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace mobrel::kit
