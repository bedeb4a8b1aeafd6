/*
 * Converts agents, their connectors, models and capabilities to and from JSON, and feeds them to
 * the hasher. Decoding works from the inside out: a nested record is read and checked by its own
 * fromJSON before the record around it applies rules that span several members, such as uniqueness
 * or one member depending on another. Violations are reported through the reader under the key at
 * fault. Encoding applies none of these checks, so a value built in code is written as it stands.
 * Each hashInto covers the same members as the matching toJSON, and a new member has to be added
 * in all three places.
 */
#include "MobrelProtocol/agent_info.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace mobrel::protocol {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Identifier rules. Every permitted character is ASCII, so a value that passes has as many
// characters as bytes, and any byte of a non-ASCII scalar (a combining mark included) fails
// the character test: byte tests give exactly the per-scalar, per-character rules.

namespace {
// Plain range comparisons, unlike std::islower and its kin, do not depend on the locale and accept
// a negative char.
constexpr bool isLowerOrDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool isLetterOrDigit(char c) noexcept {
  return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z');
}
}  // namespace

bool ConnectorInfo::isValidAcpConnectorId(std::string_view id) noexcept {
  if (id.empty() || id.size() > maxConnectorIdLength) return false;
  // A leading hyphen is allowed here, unlike in model ids and efforts: "-a" passes, "Abc" and
  // "a_b" do not.
  return std::all_of(id.begin(), id.end(), [](char c) { return isLowerOrDigit(c) || c == '-'; });
}

bool ModelOption::isValidModelId(std::string_view id) noexcept {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (id.empty() || id.size() > maxIdLength || id.front() == '-') return false;
  // Capitals and path-like names pass, so "Vendor/model-1.5:free" is valid, while a space or "@"
  // is refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return isLetterOrDigit(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
  });
}

// Narrower than a model id: "x-high" passes, "High" and "-high" do not.
bool ModelOption::isValidEffort(std::string_view effort) noexcept {
  if (effort.empty() || effort.size() > maxEffortLength || effort.front() == '-') return false;
  return std::all_of(effort.begin(), effort.end(), [](char c) { return isLowerOrDigit(c) || c == '-'; });
}

// ---------------------------------------------------------------------------------------
// AgentPlatform

namespace {
// The order must match the first three enumerators of Case, since positions here are cast to Case
// and case values are used as indexes back into this table.
constexpr std::array<std::string_view, 3> kPlatformNames{"macos", "linux", "windows"};
}

// Matching is exact, so "linux" gives its own case while "Linux" or "freebsd" becomes other and
// keeps its text. No input is refused, which lets an unknown platform survive decoding and
// re-encoding unchanged.
AgentPlatform AgentPlatform::fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (kPlatformNames[i] == raw) return AgentPlatform(static_cast<Case>(i));
  }
  return otherText(std::string(raw));
}

// The text is taken as given, without a look at the known names; fromRawValue does that matching.
AgentPlatform AgentPlatform::otherText(std::string text) {
  AgentPlatform p(other);
  p.text_ = std::move(text);
  return p;
}

// For other, the view points into this object's own text and is valid only while the object lives
// unchanged. For the named cases it points at static text.
std::string_view AgentPlatform::rawValue() const noexcept {
  if (case_ == other) return text_;
  return kPlatformNames[case_];
}

void AgentPlatform::hashInto(Hasher& hasher) const { hasher.feed(rawValue()); }

// ---------------------------------------------------------------------------------------
// ModelOption

json::value ModelOption::toJSON() const {
  // Members are added in ascending key order, and the reservation covers all four keys, so the
  // object need not grow even when each optional is set.
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  setOptional(o, "defaultEffort", defaultEffort);
  o.emplace("displayName", displayName);
  setOptional(o, "efforts", efforts);
  o.emplace("id", id);
  return o;
}

ModelOption ModelOption::fromJSON(const JSONReader& r) {
  ModelOption m{
      .id = r.string("id"),
      .displayName = r.string("displayName"),
      .efforts = r.optionalStrings("efforts"),
      .defaultEffort = r.optionalString("defaultEffort"),
  };
  // The rules run after all members are read, so a missing or mistyped member is reported before a
  // bad value.
  if (!isValidModelId(m.id)) r.failAt("id", "invalid model id");
  if (m.efforts) {
    const auto& e = *m.efforts;
    // Leaving efforts out is allowed, but an empty list is not. The size is tested before the
    // loop, which keeps the pairwise search below from running on an oversized list.
    bool valid = !e.empty() && e.size() <= maxEfforts;
    for (std::size_t i = 0; valid && i < e.size(); ++i) {
      // The search covers only the entries before i and returns the end of that range when there
      // is no earlier copy. For low, high, low the third entry is found at position 0 instead of
      // reaching position 2, so the list is refused.
      valid = isValidEffort(e[i]) && std::find(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(i), e[i]) ==
                                         e.begin() + static_cast<std::ptrdiff_t>(i);
    }
    if (!valid) {
      r.failAt("efforts", "efforts must be 1..." + std::to_string(maxEfforts) + " valid, unique values");
    }
    if (m.defaultEffort && std::find(e.begin(), e.end(), *m.defaultEffort) == e.end()) {
      r.failAt("defaultEffort", "defaultEffort must be one of efforts");
    }
  } else if (m.defaultEffort) {
    // Without a list there is nothing the default could be one of, so a lone defaultEffort is
    // refused too.
    r.failAt("defaultEffort", "defaultEffort must be one of efforts");
  }
  return m;
}

void ModelOption::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(displayName);
  h.feed(efforts);
  h.feed(defaultEffort);
}

std::size_t ModelOption::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// ConnectorInfo

ConnectorRef ConnectorInfo::connectorRef() const { return ConnectorRef(kind, connectorId); }

json::value ConnectorInfo::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // Twelve is the number of keys when each optional is present; keep it in step with the members
  // below.
  o.reserve(12);
  o.emplace("available", available);
  setOptional(o, "canAutoApprove", canAutoApprove);
  setOptional(o, "canDeleteTasks", canDeleteTasks);
  setOptional(o, "canStartTask", canStartTask);
  setOptional(o, "connectorId", connectorId);
  o.emplace("displayName", displayName);
  o.emplace("enabled", enabled);
  o.emplace("kind", toRawValue(kind));
  setOptional(o, "lastError", lastError);
  setOptional(o, "models", models);
  o.emplace("status", toRawValue(status));
  o.emplace("taskCount", taskCount);
  return o;
}

ConnectorInfo ConnectorInfo::fromJSON(const JSONReader& r) {
  ConnectorInfo c{
      .kind = r.enumeration<ConnectorKind>("kind"),
      .connectorId = r.optionalString("connectorId"),
      .displayName = r.string("displayName"),
      .available = r.boolean("available"),
      .enabled = r.boolean("enabled"),
      .status = r.enumeration<Status>("status"),
      .taskCount = r.integer("taskCount"),
      .lastError = r.optionalString("lastError"),
      .canStartTask = r.optionalBoolean("canStartTask"),
      .models = r.optionalRecords<ModelOption>("models"),
      .canAutoApprove = r.optionalBoolean("canAutoApprove"),
      .canDeleteTasks = r.optionalBoolean("canDeleteTasks"),
  };
  if (c.models) {
    const auto& m = *c.models;
    // As with efforts, absence is fine but a present list needs 1 to maxModels entries.
    bool valid = !m.empty() && m.size() <= maxModels;
    for (std::size_t i = 0; valid && i < m.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // Only ids are compared: two models with one id but different display names count as
        // duplicates.
        if (m[j].id == m[i].id) valid = false;
      }
    }
    if (!valid) r.failAt("models", "models must be 1..." + std::to_string(maxModels) + " entries, unique by id");
  }
  // Zero is a normal count; only negative values are refused.
  if (c.taskCount < 0) r.failAt("taskCount", "taskCount must be >= 0, got " + std::to_string(c.taskCount));
  if (c.kind == ConnectorKind::acp) {
    // The presence test comes first, so the optional is not dereferenced when empty.
    if (!c.connectorId || !isValidAcpConnectorId(*c.connectorId)) {
      r.failAt("connectorId", "kind acp needs a valid connectorId");
    }
  } else if (c.connectorId) {
    // For any other kind the id must be absent altogether; even a well-formed one is refused. The
    // kind alone then identifies such a connector.
    r.failAt("connectorId", "connectorId is only allowed for kind acp");
  }
  return c;
}

void ConnectorInfo::hashInto(Hasher& h) const {
  h.feed(kind);
  h.feed(connectorId);
  h.feed(displayName);
  h.feed(available);
  h.feed(enabled);
  h.feed(status);
  h.feed(taskCount);
  h.feed(lastError);
  h.feed(canStartTask);
  h.feed(models);
  h.feed(canAutoApprove);
  h.feed(canDeleteTasks);
}

std::size_t ConnectorInfo::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// HostCapabilities

json::value HostCapabilities::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  setOptional(o, "fetchChanges", fetchChanges);
  setOptional(o, "fetchFile", fetchFile);
  setOptional(o, "previews", previews);
  setOptional(o, "remoteControl", remoteControl);
  return o;
}

HostCapabilities HostCapabilities::fromJSON(const JSONReader& r) {
  // An absent flag stays unset rather than turning into false, so re-encoding can keep the two
  // apart.
  return HostCapabilities{
      .remoteControl = r.optionalBoolean("remoteControl"),
      .previews = r.optionalBoolean("previews"),
      .fetchFile = r.optionalBoolean("fetchFile"),
      .fetchChanges = r.optionalBoolean("fetchChanges"),
  };
}

void HostCapabilities::hashInto(Hasher& h) const {
  h.feed(remoteControl);
  h.feed(previews);
  h.feed(fetchFile);
  h.feed(fetchChanges);
}

std::size_t HostCapabilities::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// AgentInfo

json::value AgentInfo::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // Room for all fourteen keys, counting each optional as present.
  o.reserve(14);
  o.emplace("agentId", agentId);
  o.emplace("appVersion", appVersion);
  setOptional(o, "canChooseProjectParent", canChooseProjectParent);
  setOptional(o, "canRemoveProjects", canRemoveProjects);
  setOptional(o, "canRestartConnectors", canRestartConnectors);
  setOptional(o, "capabilities", capabilities);
  o.emplace("connectors", toJSONArray(connectors));
  o.emplace("lastSeenAt", lastSeenAt);
  o.emplace("name", name);
  o.emplace("online", online);
  o.emplace("platform", platform.rawValue());
  setOptional(o, "projectsRoot", projectsRoot);
  setOptional(o, "workspace", workspace);
  setOptional(o, "worktrees", worktrees);
  return o;
}

namespace {
// For flags under this rule, absent and true pass and an explicit false is refused. "No" thus has
// a single spelling, the missing key.
void requireTrueOnly(const JSONReader& r, const std::optional<bool>& flag, std::string_view key) {
  if (flag && !*flag) r.failAt(key, std::string(key) + " is only written as true");
}
}  // namespace

AgentInfo AgentInfo::fromJSON(const JSONReader& r) {
  AgentInfo a{
      .agentId = r.string("agentId"),
      .name = r.string("name"),
      .platform = AgentPlatform::fromRawValue(r.member("platform").stringView()),
      .online = r.boolean("online"),
      .lastSeenAt = r.string("lastSeenAt"),
      .appVersion = r.string("appVersion"),
      .connectors = r.records<ConnectorInfo>("connectors"),
      .projectsRoot = r.optionalString("projectsRoot"),
      .worktrees = r.optionalBoolean("worktrees"),
      .capabilities = r.optionalRecord<HostCapabilities>("capabilities"),
      .workspace = r.optionalBoolean("workspace"),
      .canRemoveProjects = r.optionalBoolean("canRemoveProjects"),
      .canRestartConnectors = r.optionalBoolean("canRestartConnectors"),
      .canChooseProjectParent = r.optionalBoolean("canChooseProjectParent"),
  };
  // The count is checked ahead of the pairwise comparison below, whose work grows with the square
  // of the list length.
  if (a.connectors.size() > maxConnectors) {
    r.failAt("connectors", "at most " + std::to_string(maxConnectors) + " connectors, got " +
                               std::to_string(a.connectors.size()));
  }
  for (std::size_t i = 0; i < a.connectors.size(); ++i) {
    // Two acp connectors may coexist if their ids differ. Other kinds carry no id once
    // ConnectorInfo::fromJSON has accepted them, so a second connector of such a kind is a
    // duplicate.
    const ConnectorRef ref = a.connectors[i].connectorRef();
    for (std::size_t j = 0; j < i; ++j) {
      if (a.connectors[j].connectorRef() == ref) {
        r.failAt("connectors", "connectors must be unique by (kind, connectorId)");
      }
    }
  }
  requireTrueOnly(r, a.worktrees, "worktrees");
  requireTrueOnly(r, a.workspace, "workspace");
  requireTrueOnly(r, a.canRestartConnectors, "canRestartConnectors");
  requireTrueOnly(r, a.canChooseProjectParent, "canChooseProjectParent");
  return a;
}

// The platform contributes its text, and the connectors and capabilities are fed as whole members,
// so a change deep in a model can change the agent's hash.
void AgentInfo::hashInto(Hasher& h) const {
  h.feed(agentId);
  h.feed(name);
  h.feed(platform);
  h.feed(online);
  h.feed(lastSeenAt);
  h.feed(appVersion);
  h.feed(connectors);
  h.feed(projectsRoot);
  h.feed(worktrees);
  h.feed(capabilities);
  h.feed(workspace);
  h.feed(canRemoveProjects);
  h.feed(canRestartConnectors);
  h.feed(canChooseProjectParent);
}

std::size_t AgentInfo::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
