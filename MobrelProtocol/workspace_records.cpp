#include "MobrelProtocol/workspace_records.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {
json::object newObject() { return json::object(ProtocolJSON::treeStorage()); }
}  // namespace

json::value WorkspaceFileStamp::toJSON() const {
  auto o = newObject();
  o.emplace("mtimeMs", mtimeMs);
  o.emplace("size", size);
  return o;
}
WorkspaceFileStamp WorkspaceFileStamp::fromJSON(const JSONReader& r) {
  return {.mtimeMs = r.integer("mtimeMs"), .size = r.integer("size")};
}

json::value WorkspaceFailure::toJSON() const {
  auto o = newObject();
  o.emplace("code", toRawValue(code));
  setOptional(o, "detail", detail);
  if (current) o.emplace("current", current->toJSON());
  return o;
}
WorkspaceFailure WorkspaceFailure::fromJSON(const JSONReader& r) {
  const auto codeText = r.member("code").stringView();
  return {.code = fromRawValue<Code>(codeText).value_or(Code::failed),
          .detail = r.optionalString("detail"),
          .current = r.optionalRecord<WorkspaceFileStamp>("current")};
}

WorkspaceError::WorkspaceError(WorkspaceFailure failure)
    : std::runtime_error("workspace failure: " + std::string(toRawValue(failure.code)) +
                         (failure.detail ? " (" + *failure.detail + ")" : std::string())),
      failure_(std::move(failure)) {}
WorkspaceError::WorkspaceError(WorkspaceFailure::Code code, std::optional<std::string> detail)
    : WorkspaceError(WorkspaceFailure{.code = code, .detail = std::move(detail)}) {}

json::value WorkspaceStatus::Display::toJSON() const {
  auto o = newObject();
  o.emplace("height", height);
  o.emplace("id", id);
  o.emplace("width", width);
  o.emplace("x", x);
  o.emplace("y", y);
  return o;
}
WorkspaceStatus::Display WorkspaceStatus::Display::fromJSON(const JSONReader& r) {
  const auto id = r.unsignedInteger("id");
  if (id > 0xffffffffu) r.failAt("id", "display id out of range");
  return {.id = static_cast<std::uint32_t>(id),
          .x = r.integer("x"),
          .y = r.integer("y"),
          .width = r.integer("width"),
          .height = r.integer("height")};
}

bool WorkspaceStatus::supports(std::string_view feature) const {
  if (!features) return feature == WorkspaceFeature::screen;
  return std::find(features->begin(), features->end(), feature) != features->end();
}

json::value WorkspaceStatus::toJSON() const {
  auto o = newObject();
  setOptional(o, "accessibility", accessibility);
  o.emplace("armed", armed);
  setOptional(o, "armedUntil", armedUntil);
  if (displays) o.emplace("displays", toJSONArray(*displays));
  if (features) {
    json::array a(ProtocolJSON::treeStorage());
    for (const auto& f : *features) a.emplace_back(f);
    o.emplace("features", std::move(a));
  }
  setOptional(o, "frontmost", frontmost);
  setOptional(o, "home", home);
  setOptional(o, "platform", platform);
  setOptional(o, "screenCapture", screenCapture);
  setOptional(o, "secureInput", secureInput);
  setOptional(o, "streaming", streaming);
  return o;
}
WorkspaceStatus WorkspaceStatus::fromJSON(const JSONReader& r) {
  return {.features = r.optionalStrings("features"),
          .armed = r.boolean("armed"),
          .armedUntil = r.optionalInteger("armedUntil"),
          .home = r.optionalString("home"),
          .platform = r.optionalString("platform"),
          .accessibility = r.optionalBoolean("accessibility"),
          .screenCapture = r.optionalBoolean("screenCapture"),
          .secureInput = r.optionalBoolean("secureInput"),
          .streaming = r.optionalBoolean("streaming"),
          .frontmost = r.optionalString("frontmost"),
          .displays = r.optionalRecords<Display>("displays")};
}

json::value WorkspaceEntry::toJSON() const {
  auto o = newObject();
  setOptional(o, "git", git);
  setOptional(o, "hidden", hidden);
  o.emplace("kind", toRawValue(kind));
  setOptional(o, "link", link);
  o.emplace("mtimeMs", mtimeMs);
  o.emplace("name", name);
  setOptional(o, "size", size);
  setOptional(o, "undecodable", undecodable);
  return o;
}
WorkspaceEntry WorkspaceEntry::fromJSON(const JSONReader& r) {
  const auto kindText = r.member("kind").stringView();
  return {.name = r.string("name"),
          .kind = kindText == "file" ? Kind::file : kindText == "dir" ? Kind::dir : Kind::other,
          .link = r.optionalBoolean("link"),
          .size = r.optionalInteger("size"),
          .mtimeMs = r.integer("mtimeMs"),
          .hidden = r.optionalBoolean("hidden"),
          .git = r.optionalString("git"),
          .undecodable = r.optionalBoolean("undecodable")};
}

json::value WorkspaceListing::toJSON() const {
  auto o = newObject();
  o.emplace("entries", toJSONArray(entries));
  o.emplace("path", path);
  setOptional(o, "repoRoot", repoRoot);
  setOptional(o, "truncated", truncated);
  return o;
}
WorkspaceListing WorkspaceListing::fromJSON(const JSONReader& r) {
  return {.path = r.string("path"),
          .entries = r.records<WorkspaceEntry>("entries"),
          .truncated = r.optionalBoolean("truncated"),
          .repoRoot = r.optionalString("repoRoot")};
}

json::value WorkspaceFileHeader::toJSON() const {
  auto o = newObject();
  setOptional(o, "contentType", contentType);
  o.emplace("mtimeMs", mtimeMs);
  o.emplace("size", size);
  return o;
}
WorkspaceFileHeader WorkspaceFileHeader::fromJSON(const JSONReader& r) {
  return {.size = r.integer("size"), .mtimeMs = r.integer("mtimeMs"), .contentType = r.optionalString("contentType")};
}

json::value WorkspaceReadEnd::toJSON() const {
  auto o = newObject();
  o.emplace("size", size);
  return o;
}
WorkspaceReadEnd WorkspaceReadEnd::fromJSON(const JSONReader& r) { return {.size = r.integer("size")}; }

namespace WorkspaceRequest {
json::value List::toJSON() const {
  auto o = newObject();
  setOptional(o, "hidden", hidden);
  o.emplace("path", path);
  return o;
}
List List::fromJSON(const JSONReader& r) { return {.path = r.string("path"), .hidden = r.optionalBoolean("hidden")}; }

json::value Target::toJSON() const {
  auto o = newObject();
  o.emplace("path", path);
  return o;
}
Target Target::fromJSON(const JSONReader& r) { return {.path = r.string("path")}; }

json::value Write::toJSON() const {
  auto o = newObject();
  o.emplace("content", content);
  if (expect) o.emplace("expect", expect->toJSON());
  o.emplace("path", path);
  return o;
}
Write Write::fromJSON(const JSONReader& r) {
  return {.path = r.string("path"),
          .content = r.string("content"),
          .expect = r.optionalRecord<WorkspaceFileStamp>("expect")};
}

json::value Rename::toJSON() const {
  auto o = newObject();
  o.emplace("from", from);
  o.emplace("to", to);
  return o;
}
Rename Rename::fromJSON(const JSONReader& r) { return {.from = r.string("from"), .to = r.string("to")}; }

json::value UploadBegin::toJSON() const {
  auto o = newObject();
  o.emplace("dir", dir);
  o.emplace("name", name);
  o.emplace("size", size);
  return o;
}
UploadBegin UploadBegin::fromJSON(const JSONReader& r) {
  return {.dir = r.string("dir"), .name = r.string("name"), .size = r.integer("size")};
}

json::value UploadChunk::toJSON() const {
  auto o = newObject();
  o.emplace("bytes", bytes);
  o.emplace("offset", offset);
  o.emplace("uploadId", uploadId);
  return o;
}
UploadChunk UploadChunk::fromJSON(const JSONReader& r) {
  return {.uploadId = r.string("uploadId"), .offset = r.integer("offset"), .bytes = r.string("bytes")};
}

json::value UploadCommit::toJSON() const {
  auto o = newObject();
  o.emplace("uploadId", uploadId);
  return o;
}
UploadCommit UploadCommit::fromJSON(const JSONReader& r) { return {.uploadId = r.string("uploadId")}; }

json::value Arm::toJSON() const {
  auto o = newObject();
  o.emplace("on", on);
  return o;
}
Arm Arm::fromJSON(const JSONReader& r) { return {.on = r.boolean("on")}; }
}  // namespace WorkspaceRequest

json::value WorkspaceUploadStarted::toJSON() const {
  auto o = newObject();
  o.emplace("uploadId", uploadId);
  return o;
}
WorkspaceUploadStarted WorkspaceUploadStarted::fromJSON(const JSONReader& r) { return {.uploadId = r.string("uploadId")}; }

json::value WorkspaceUploadProgress::toJSON() const {
  auto o = newObject();
  o.emplace("received", received);
  return o;
}
WorkspaceUploadProgress WorkspaceUploadProgress::fromJSON(const JSONReader& r) {
  return {.received = r.integer("received")};
}

json::value WorkspaceCommitted::toJSON() const {
  auto o = newObject();
  o.emplace("path", path);
  return o;
}
WorkspaceCommitted WorkspaceCommitted::fromJSON(const JSONReader& r) { return {.path = r.string("path")}; }

json::value WorkspaceEmpty::toJSON() const { return newObject(); }
WorkspaceEmpty WorkspaceEmpty::fromJSON(const JSONReader& r) {
  (void)r.object();
  return {};
}

namespace WorkspaceReply {
std::string failure(const WorkspaceFailure& failure) {
  try {
    json::object o;
    o.emplace("failure", failure.toJSON());
    return ProtocolJSON::encode(json::value(std::move(o)));
  } catch (...) {
    return R"({"failure":{"code":"failed"}})";
  }
}

std::optional<WorkspaceFailure> probe(std::string_view body) {
  json::value root;
  try {
    root = ProtocolJSON::parse(body);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
  if (!root.is_object() || !root.get_object().contains("failure")) return std::nullopt;
  try {
    return WorkspaceFailure::fromJSON(JSONReader(root).member("failure"));
  } catch (const DecodingError&) {
    return WorkspaceFailure{.code = WorkspaceFailure::Code::failed, .detail = "malformed failure"};
  }
}
}  // namespace WorkspaceReply

namespace WorkspaceEnvelope {
std::string makePlaintext(const json::value& record, std::string_view path, std::int64_t stamp,
                          const std::optional<std::string>& channel) {
  if (!record.is_object()) throw SealingError::malformed();
  json::object o = record.get_object();
  if (o.contains("p") || o.contains("t") || o.contains("c")) {
    throw SealingError::mismatch("request body uses reserved key p/t/c");
  }
  o["p"] = path;
  o["t"] = stamp;
  if (channel) o["c"] = *channel;
  return ProtocolJSON::encode(json::value(std::move(o)));
}
}  // namespace WorkspaceEnvelope

namespace WorkspacePacket {
std::optional<Kind> kindOf(std::uint8_t byte) noexcept {
  if (byte <= 2) return static_cast<Kind>(byte);
  return std::nullopt;
}

Bytes encode(Kind kind, ByteView payload) {
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<Bytes> drainBlocks(Bytes& buffer) {
  std::vector<Bytes> blocks;
  std::size_t offset = 0;
  while (buffer.size() - offset >= 4) {
    const std::size_t length = (std::size_t{buffer[offset]} << 24) | (std::size_t{buffer[offset + 1]} << 16) |
                               (std::size_t{buffer[offset + 2]} << 8) | std::size_t{buffer[offset + 3]};
    if (length == 0 || length > maxBlockBytes) throw SealingError::malformed();
    if (buffer.size() - offset - 4 < length) break;
    blocks.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                        buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4 + length));
    offset += 4 + length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return blocks;
}
}  // namespace WorkspacePacket

std::string makeToken() {
  std::array<std::uint8_t, 16> bytes{};
  secureRandomBytes(bytes);
  return Base64URL::encode(bytes);
}

}  // namespace mobrel::protocol
