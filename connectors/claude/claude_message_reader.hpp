// The phone's view of a Claude Code conversation: a page of the newest messages of a
// session's transcript ("<projects>/<project folder>/<session id>.jsonl"), and the guarded
// deletion of that transcript when the phone deletes the task. Beside it, the line rules the
// other transcript readers share: thinking blocks shown only when they are narration, one-line
// tool summaries.
//
// A page is read from the end of the file backwards, in growing windows, until it holds one
// message more than the page (or the file's start): the cost grows with the page, not with
// the transcript. Transcripts are opened as regular files only (no FIFO, device or final link).
//
// readMessages runs the file work on the blocking pool when one is given (else on the
// caller) and resumes on the pool's completion; failures are kit::ConnectorError texts.
// deleteTranscript is synchronous. The reader holds no state between calls.
#pragma once

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "connectors/claude/claude_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::connectors::claude {

class ClaudeMessageReader final : public kit::MessageReader {
 public:
  using PathsProvider = std::function<ClaudePaths()>;

  struct Content {
    std::optional<std::string> text;
    std::vector<kit::ImageSource> images;
    std::vector<std::string> toolSummaries;
  };

  // `paths` is asked at every read (a changed Claude home counts at the next request).
  explicit ClaudeMessageReader(PathsProvider paths, std::shared_ptr<kit::BlockingPool> blocking = nullptr);

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::claude; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;
  // The same read on the calling thread.
  kit::TranscriptPage read(const std::string& taskId, int limit) const;

  // The first project folder (in listing order) holding "<session id>.jsonl"; nothing for an
  // id with "/" or when the folder cannot be listed.
  static std::optional<std::filesystem::path> findTranscript(const std::filesystem::path& projectsDirectory,
                                                             const std::string& sessionID);
  // The entries of one line. The fields the page needs are read straight from the parser;
  // a line that reading cannot take (not JSON as it stands, a key that is not ASCII where keys
  // are looked up) goes through parseLineThroughTree, which gives the same entries.
  static std::vector<kit::TranscriptEntry> parseLine(std::string_view line, std::size_t index, bool collectPaths);
  // The same through the line's whole JSON tree, with ill-formed UTF-8 read lossily.
  static std::vector<kit::TranscriptEntry> parseLineThroughTree(std::string_view line, std::size_t index,
                                                                bool collectPaths);
  static Content parseContent(const kit::JSONValue* content, bool includeImages);

  // Removes "<session id>.jsonl" from the first real project folder right below the projects
  // folder that holds it. The folders are opened (not followed through links) and the file is
  // checked and removed relative to its opened folder, so a link swapped in cannot redirect
  // the removal. Throws ConnectorError "会话 id 不合法" (not a UUID), "会话记录目录不可用，不能
  // 删除" (the projects path is not a folder), "会话记录路径不安全，不能删除" (not a regular
  // file); other file-system errors as std::system_error. No transcript: nothing happens.
  static void deleteTranscript(const std::string& sessionID, const std::filesystem::path& projectsDirectory);

 private:
  PathsProvider paths_;
  std::shared_ptr<kit::BlockingPool> blocking_;
};

// "$ <command>", or "调用 <tool>：<file name | pattern | …>", or "调用 <tool>".
std::string claudeToolUseSummary(const std::string& name, const kit::JSONValue* input);
// A text member with every run of white space collapsed to one blank; nothing when empty.
std::optional<std::string> claudeCollapsedField(const kit::JSONValue* object, std::string_view key);
// The trimmed text of a "thinking" block whose signature marks it as narration; nothing for
// every other block.
std::optional<std::string> claudeThinkingText(const kit::JSONValue& block);
// The bytes of the last length-delimited occurrence of `field` in a protocol-buffers message;
// nothing when it is absent or the message does not parse.
std::optional<std::string> protobufLengthDelimitedField(std::uint64_t field, std::string_view message);

}  // namespace mobrel::connectors::claude
