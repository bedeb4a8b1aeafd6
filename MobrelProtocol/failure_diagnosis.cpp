/*
 * Converts failure diagnoses to and from JSON and hashes them. Kind and Folder work alike:
 * fromRawValue looks a text up in a name table and otherwise keeps it, and rawValue gives back the
 * table name or the kept text, on which encoding, equality and hashing all rest.
 */
#include "MobrelProtocol/failure_diagnosis.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {
// A name's position is its enumerator's value, so each table must keep the order of its enum:
// "usageLimit" is found at index 4 and cast to the Case with value 4. `unknown` comes last and
// equals the table's size, so it must never be used as an index.
constexpr std::array<std::string_view, 6> kKindNames{
    "folderAccessDenied", "agentNotInstalled", "notSignedIn", "signInExpired", "usageLimit", "projectMissing"};
constexpr std::array<std::string_view, 7> kFolderNames{
    "desktop", "documents", "downloads", "iCloudDrive", "removableVolume", "networkVolume", "other"};
}  // namespace

FailureDiagnosis::Kind FailureDiagnosis::Kind::unknownText(std::string text) {
  Kind k(unknown);
  k.text_ = std::move(text);
  return k;
}

FailureDiagnosis::Kind FailureDiagnosis::Kind::fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == raw) return Kind(static_cast<Case>(i));
  }
  return unknownText(std::string(raw));
}

std::string_view FailureDiagnosis::Kind::rawValue() const noexcept {
  // For `unknown` the view points into this object's text_, so it must not outlive the Kind.
  return case_ == unknown ? std::string_view(text_) : kKindNames[case_];
}

// Feeds the text and not case_, because equality compares texts: unknownText("usageLimit") equals
// the named usageLimit and so must hash alike.
void FailureDiagnosis::Kind::hashInto(Hasher& hasher) const { hasher.feed(rawValue()); }

FailureDiagnosis::Folder FailureDiagnosis::Folder::unknownText(std::string text) {
  Folder f(unknown);
  f.text_ = std::move(text);
  return f;
}

FailureDiagnosis::Folder FailureDiagnosis::Folder::fromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kFolderNames.size(); ++i) {
    if (kFolderNames[i] == raw) return Folder(static_cast<Case>(i));
  }
  return unknownText(std::string(raw));
}

std::string_view FailureDiagnosis::Folder::rawValue() const noexcept {
  return case_ == unknown ? std::string_view(text_) : kFolderNames[case_];
}

void FailureDiagnosis::Folder::hashInto(Hasher& hasher) const { hasher.feed(rawValue()); }

json::value FailureDiagnosis::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(3);
  if (folder) o.emplace("folder", folder->rawValue());
  o.emplace("kind", kind.rawValue());
  setOptional(o, "resetsAt", resetsAt);
  return o;
}

FailureDiagnosis FailureDiagnosis::fromJSON(const JSONReader& r) {
  FailureDiagnosis d{.kind = Kind::fromRawValue(r.member("kind").stringView())};
  // A folder is read whatever the kind is, and a name outside the table becomes `unknown` instead
  // of an error.
  if (auto f = r.optionalMember("folder")) d.folder = Folder::fromRawValue(f->stringView());
  d.resetsAt = r.optionalString("resetsAt");
  return d;
}

void FailureDiagnosis::hashInto(Hasher& h) const {
  h.feed(kind);
  h.feed(folder);
  h.feed(resetsAt);
}

std::size_t FailureDiagnosis::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
