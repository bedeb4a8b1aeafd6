// The workspace wire, shared by the phone and the computer: request paths, feature words and
// limits; the status, listing and file records; the request and reply records; the failure
// record and the failure reply; the plaintext of a sealed request; the packets and blocks of
// a streamed file read; and the 16-byte tokens of channels and terminals.
//
// Records are JSON objects: optional fields are left out when absent and may be missing or
// null on input; unknown keys are ignored; times are milliseconds since 1970 and sizes bytes.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class JSONReader;

namespace WorkspacePath {
inline constexpr std::string_view status = "/status";
inline constexpr std::string_view arm = "/arm";
inline constexpr std::string_view fsList = "/fs/list";
inline constexpr std::string_view fsRead = "/fs/read";
inline constexpr std::string_view fsWrite = "/fs/write";
inline constexpr std::string_view fsMkdir = "/fs/mkdir";
inline constexpr std::string_view fsCreate = "/fs/create";
inline constexpr std::string_view fsRename = "/fs/rename";
inline constexpr std::string_view fsTrash = "/fs/trash";
inline constexpr std::string_view fsUploadBegin = "/fs/upload/begin";
inline constexpr std::string_view fsUploadChunk = "/fs/upload/chunk";
inline constexpr std::string_view fsUploadCommit = "/fs/upload/commit";
inline constexpr std::string_view termList = "/term/list";
inline constexpr std::string_view termCreate = "/term/create";
inline constexpr std::string_view termClose = "/term/close";
inline constexpr std::string_view termAttach = "/term/attach";
}  // namespace WorkspacePath

namespace WorkspaceFeature {
inline constexpr std::string_view files = "files";
inline constexpr std::string_view terminal = "terminal";
inline constexpr std::string_view screen = "screen";
inline constexpr std::string_view pointer = "pointer";
}  // namespace WorkspaceFeature

namespace WorkspaceLimits {
inline constexpr std::int64_t maxWriteBytes = 1'000'000;
inline constexpr std::int64_t maxChunkBytes = 4'194'304;
inline constexpr std::int64_t maxUploadBytes = 2'147'483'648;
inline constexpr std::int64_t maxListEntries = 5000;
// The base64 lengths of the two byte limits: longer texts are refused before decoding.
inline constexpr std::size_t maxWriteText = 1'333'336;
inline constexpr std::size_t maxChunkText = 5'592'408;
}  // namespace WorkspaceLimits

struct WorkspaceFileStamp {
  std::int64_t mtimeMs = 0;
  std::int64_t size = 0;
  boost::json::value toJSON() const;
  static WorkspaceFileStamp fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceFileStamp&) const = default;
};

// The one error of the workspace's file, upload and terminal work.
struct WorkspaceFailure {
  enum class Code { notFound, notDirectory, exists, tooLarge, invalid, denied, tcc, timeout, locked, conflict,
                    uploadGone, noTrash, failed };
  Code code = Code::failed;
  std::optional<std::string> detail;
  std::optional<WorkspaceFileStamp> current;

  boost::json::value toJSON() const;
  // An unknown code reads as `failed`.
  static WorkspaceFailure fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceFailure&) const = default;
};

// A WorkspaceFailure thrown as an exception.
class WorkspaceError : public std::runtime_error {
 public:
  explicit WorkspaceError(WorkspaceFailure failure);
  WorkspaceError(WorkspaceFailure::Code code, std::optional<std::string> detail = std::nullopt);
  const WorkspaceFailure& failure() const noexcept { return failure_; }

 private:
  WorkspaceFailure failure_;
};

template <>
struct RawValueTraits<WorkspaceFailure::Code> {
  using C = WorkspaceFailure::Code;
  static constexpr std::string_view typeName = "WorkspaceFailure.Code";
  static constexpr std::array cases{
      RawCase{C::notFound, "notFound"},     RawCase{C::notDirectory, "notDirectory"}, RawCase{C::exists, "exists"},
      RawCase{C::tooLarge, "tooLarge"},     RawCase{C::invalid, "invalid"},           RawCase{C::denied, "denied"},
      RawCase{C::tcc, "tcc"},               RawCase{C::timeout, "timeout"},           RawCase{C::locked, "locked"},
      RawCase{C::conflict, "conflict"},     RawCase{C::uploadGone, "uploadGone"},     RawCase{C::noTrash, "noTrash"},
      RawCase{C::failed, "failed"},
  };
};

struct WorkspaceStatus {
  struct Display {
    std::uint32_t id = 0;
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    boost::json::value toJSON() const;
    static Display fromJSON(const JSONReader& reader);
    bool operator==(const Display&) const = default;
  };
  std::optional<std::vector<std::string>> features;
  bool armed = false;
  std::optional<std::int64_t> armedUntil;
  std::optional<std::string> home;
  std::optional<std::string> platform;
  std::optional<bool> accessibility;
  std::optional<bool> screenCapture;
  std::optional<bool> secureInput;
  std::optional<bool> streaming;
  std::optional<std::string> frontmost;
  std::optional<std::vector<Display>> displays;

  // With `features` absent only "screen" counts as offered.
  bool supports(std::string_view feature) const;
  boost::json::value toJSON() const;
  static WorkspaceStatus fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceStatus&) const = default;
};

struct WorkspaceEntry {
  enum class Kind { file, dir, other };
  std::string name;
  Kind kind = Kind::other;
  std::optional<bool> link;
  std::optional<std::int64_t> size;
  std::int64_t mtimeMs = 0;
  std::optional<bool> hidden;
  std::optional<std::string> git;
  std::optional<bool> undecodable;

  boost::json::value toJSON() const;
  // Any kind text but "file" and "dir" reads as `other`.
  static WorkspaceEntry fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceEntry&) const = default;
};

template <>
struct RawValueTraits<WorkspaceEntry::Kind> {
  static constexpr std::string_view typeName = "WorkspaceEntry.Kind";
  static constexpr std::array cases{RawCase{WorkspaceEntry::Kind::file, "file"}, RawCase{WorkspaceEntry::Kind::dir, "dir"},
                                    RawCase{WorkspaceEntry::Kind::other, "other"}};
};

struct WorkspaceListing {
  std::string path;
  std::vector<WorkspaceEntry> entries;
  std::optional<bool> truncated;
  std::optional<std::string> repoRoot;
  boost::json::value toJSON() const;
  static WorkspaceListing fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceListing&) const = default;
};

struct WorkspaceFileHeader {
  std::int64_t size = 0;
  std::int64_t mtimeMs = 0;
  std::optional<std::string> contentType;
  boost::json::value toJSON() const;
  static WorkspaceFileHeader fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceFileHeader&) const = default;
};

struct WorkspaceReadEnd {
  std::int64_t size = 0;
  boost::json::value toJSON() const;
  static WorkspaceReadEnd fromJSON(const JSONReader& reader);
  bool operator==(const WorkspaceReadEnd&) const = default;
};

namespace WorkspaceRequest {
struct List {
  std::string path;
  std::optional<bool> hidden;
  boost::json::value toJSON() const;
  static List fromJSON(const JSONReader& reader);
};
struct Target {
  std::string path;
  boost::json::value toJSON() const;
  static Target fromJSON(const JSONReader& reader);
};
struct Write {
  std::string path;
  std::string content;  // standard base64
  std::optional<WorkspaceFileStamp> expect;
  boost::json::value toJSON() const;
  static Write fromJSON(const JSONReader& reader);
};
struct Rename {
  std::string from;
  std::string to;
  boost::json::value toJSON() const;
  static Rename fromJSON(const JSONReader& reader);
};
struct UploadBegin {
  std::string dir;
  std::string name;
  std::int64_t size = 0;
  boost::json::value toJSON() const;
  static UploadBegin fromJSON(const JSONReader& reader);
};
struct UploadChunk {
  std::string uploadId;
  std::int64_t offset = 0;
  std::string bytes;  // standard base64
  boost::json::value toJSON() const;
  static UploadChunk fromJSON(const JSONReader& reader);
};
struct UploadCommit {
  std::string uploadId;
  boost::json::value toJSON() const;
  static UploadCommit fromJSON(const JSONReader& reader);
};
struct Arm {
  bool on = false;
  boost::json::value toJSON() const;
  static Arm fromJSON(const JSONReader& reader);
};
}  // namespace WorkspaceRequest

struct WorkspaceUploadStarted {
  std::string uploadId;
  boost::json::value toJSON() const;
  static WorkspaceUploadStarted fromJSON(const JSONReader& reader);
};
struct WorkspaceUploadProgress {
  std::int64_t received = 0;
  boost::json::value toJSON() const;
  static WorkspaceUploadProgress fromJSON(const JSONReader& reader);
};
struct WorkspaceCommitted {
  std::string path;
  boost::json::value toJSON() const;
  static WorkspaceCommitted fromJSON(const JSONReader& reader);
};
// {} out; any object in.
struct WorkspaceEmpty {
  boost::json::value toJSON() const;
  static WorkspaceEmpty fromJSON(const JSONReader& reader);
};

namespace WorkspaceReply {
// {"failure": ...}; never fails ({"failure":{"code":"failed"}} should encoding fail).
std::string failure(const WorkspaceFailure& failure);
// The failure a reply body carries, if any ("failure" present but unreadable: `failed`
// "malformed failure"); nothing for a body that is not an object or has no "failure".
std::optional<WorkspaceFailure> probe(std::string_view body);
}  // namespace WorkspaceReply

namespace WorkspaceEnvelope {
// The plaintext of a sealed request: the record's JSON object with "p", "t" and (when given)
// "c" added, keys sorted. Throws SealingError mismatch "request body uses reserved key p/t/c"
// when the record already has one of them, malformed when it is not an object.
std::string makePlaintext(const boost::json::value& record, std::string_view path, std::int64_t stamp,
                          const std::optional<std::string>& channel);
}  // namespace WorkspaceEnvelope

namespace WorkspacePacket {
enum class Kind : std::uint8_t { header = 0, data = 1, end = 2 };
inline constexpr std::size_t chunkBytes = 262'144;
inline constexpr std::size_t maxBlockBytes = 1'048'576;
std::optional<Kind> kindOf(std::uint8_t byte) noexcept;
Bytes encode(Kind kind, ByteView payload);
// The complete sealed blocks at the start of `buffer`, without their length prefixes; what
// is left of an unfinished block stays in `buffer`. Throws SealingError malformed for a
// declared length of 0 or above maxBlockBytes, leaving `buffer` as it was.
std::vector<Bytes> drainBlocks(Bytes& buffer);
}  // namespace WorkspacePacket

// 16 random bytes as 22 characters of unpadded base64url.
std::string makeToken();

}  // namespace mobrel::protocol
