/*
 * Finds a session's current log by file name, reads its header and records, and answers questions
 * about the turns in a record list. A plain log is read in this process from one open file handle.
 * A ".zstd" log goes through the decoder's runner to a node child running nodeScript, and the
 * child's text output is parsed back into the same DshSessionLog. Both ways share headerOfLine and
 * appendRecords, so a line that does not parse is dropped in either without failing the read.
 * Control in the child case runs from readLog or readHeaders through the runner and then back to
 * parsing, and runProcess has the parameter list a Runner needs.
 */
#include "connectors/deepseek-harness/dsh_session_log.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/regular_file.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <set>
#include <system_error>

namespace mobrel::connectors::dsh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPlainSuffix = ".jsonl";
constexpr std::string_view kZstdSuffix = ".zstd";
// Shared by three failures: child output whose first line is not the expected object, output past
// the cap, and a non-zero exit status.
constexpr std::string_view kCannotDecode = "解不开 DeepSeek Harness 的会话记录";

// Turns a parse exception into nullopt, so callers treat a bad line as an absent one. A log may
// still be growing, and its last line may be half written.
std::optional<JSONValue> parseJSON(std::string_view text) {
  try {
    return JSONValue::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

// Splits on newlines and keeps the records that both parse and decode, in file order. Lines that
// fail either step vanish without a trace, so the number of events can be lower than the number of
// lines.
void appendRecords(std::string_view text, std::vector<DshSessionEvent>& events) {
  std::size_t start = 0;
  // The bound is inclusive so that a start just past a final newline is still handled. For the
  // four characters of "a", newline, "b", newline, start takes the values 0, 2 and 4; at 4 the
  // line is empty, find gives npos and the loop ends.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) {
      if (auto value = parseJSON(line)) {
        if (auto event = DshSessionEvent::decode(*value)) events.push_back(std::move(*event));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// An empty line, broken JSON and a value the header decoder refuses all give nullopt, so a missing
// header is not an error to the callers.
std::optional<DshSessionHeader> headerOfLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto value = parseJSON(line);
  if (!value) return std::nullopt;
  return DshSessionHeader::decode(*value);
}

// Looks at the last extension only: "session.v2.jsonl.zstd" gives ".zstd". This choice decides
// between the direct read and the node child.
bool hasZstdExtension(const std::filesystem::path& path) { return path.extension() == kZstdSuffix; }

// A log that is not a regular file (a FIFO, a device, a link) is never opened for reading or
// handed to node: opening a FIFO that nobody writes would wait forever.
bool isPlainFile(const std::filesystem::path& log) {
  // The handle is dropped at once; the open serves only as a check, since the child later opens
  // the path by itself.
  try {
    (void)kit::RegularFile::open(log.string());
    return true;
  } catch (const kit::RegularFileError&) {
    return false;
  }
}

}  // namespace

// MARK: file names

namespace DshSessionFiles {

// Accepts "session.jsonl" as generation 0 and "session.vN.jsonl" as generation N, each with an
// optional ".zstd". The name field keeps the full original name, because scanDirectory joins it to
// the folder to build the path.
std::optional<LogName> parseName(std::string_view fileName) {
  LogName parsed;
  parsed.name = std::string(fileName);
  std::string_view rest = fileName;
  if (rest.ends_with(".jsonl.zstd")) {
    parsed.compressed = true;
    // Only ".zstd" is removed, so the plain and compressed forms go through the same checks below.
    rest.remove_suffix(kZstdSuffix.size());
  }
  if (rest == "session.jsonl") return parsed;
  // The length test refuses "session..jsonl", whose middle is empty, and keeps the unsigned
  // subtraction below from wrapping. For "session.v3.jsonl" the size is 16, so the middle has 16 -
  // 8 - 6 = 2 characters, "v3".
  if (!rest.starts_with("session.") || !rest.ends_with(kPlainSuffix) ||
      rest.size() <= std::string_view("session.").size() + kPlainSuffix.size())
    return std::nullopt;
  // "session.<middle>.jsonl": the middle is "v" and a positive decimal number.
  auto middle = rest.substr(8, rest.size() - 8 - kPlainSuffix.size());
  if (middle.size() < 2 || middle[0] != 'v') return std::nullopt;
  middle.remove_prefix(1);
  std::int64_t generation = 0;
  const auto* end = middle.data() + middle.size();
  const auto [ptr, ec] = std::from_chars(middle.data(), end, generation);
  // The ptr test refuses trailing characters as in "v12x", ec covers a missing number and one too
  // large for 64 bits, and the sign test refuses "v0" and "v-1", which from_chars would accept.
  // Generation 0 thus stays reserved for the name without a number.
  if (ec != std::errc() || ptr != end || generation <= 0) return std::nullopt;
  parsed.generation = generation;
  return parsed;
}

// Judges entries by name alone; whether the chosen one is a regular file is checked when it is
// opened. A folder that cannot be listed and one without a log give the same nullopt.
std::optional<std::filesystem::path> scanDirectory(const std::filesystem::path& sessionDirectory) {
  // readdir rather than directory_iterator: the local scan lists every session folder.
  DIR* dir = ::opendir(sessionDirectory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<LogName> best;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != 's') continue;  // every log name begins with "session."
    auto parsed = parseName(entry->d_name);
    if (!parsed) continue;
    // The outcome does not depend on the order in which readdir gives entries. With
    // "session.jsonl.zstd" and "session.v2.jsonl" the second wins, since generation 2 beats 0
    // before compression is looked at. The scanner's listCurrentLog applies the same rule, and the
    // two must stay in step to agree on the current log.
    if (!best || parsed->generation > best->generation ||
        (parsed->generation == best->generation && parsed->compressed && !best->compressed))
      best = std::move(parsed);
  }
  ::closedir(dir);
  if (!best) return std::nullopt;
  return sessionDirectory / best->name;
}

// Meant for the unescaped id, not the folder name on disk: a name holding "~002f" has no slash
// until unescapeName turns that into "/". The scanner joins the id into a cache file path.
bool isSafeSessionId(std::string_view sessionId) {
  return !sessionId.empty() && sessionId != "." && sessionId != ".." &&
         sessionId.find('/') == std::string_view::npos && sessionId.find('\0') == std::string_view::npos;
}

}  // namespace DshSessionFiles

// MARK: record lists

bool DshSessionLog::hasOpenTurn(const std::vector<DshSessionEvent>& records) {
  // Walks from the newest record, so the latest turn boundary decides. A list with neither
  // boundary gives false; for a truncated log that can also mean the turn began before the part
  // that was read.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->type == "turn/end") return false;
    if (it->type == "turn/start") return true;
  }
  return false;
}

std::optional<DshSessionLog::TurnEnd> DshSessionLog::lastTurnEnd(const std::vector<DshSessionEvent>& records) {
  // The newest boundary decides here too: a turn/start met first means a later turn is running,
  // and the end of the one before it is not reported. The time is passed on as it stands and may
  // be empty.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->type == "turn/start") return std::nullopt;
    if (it->type == "turn/end") return TurnEnd{*it->turnEndReason(), it->time};
  }
  return std::nullopt;
}

namespace {
// Strips whitespace from the two ends of the whole text, not from each line; breaks and indents
// inside stay. Text made of whitespace alone gives an empty string, which lastAssistantText uses
// as its sign to look further back.
std::string trimmedLines(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}
}  // namespace

// Searches backwards and does not stop at turn boundaries, so the text may come from an earlier
// turn. Messages that are not appends, have no text or hold only whitespace are passed over.
std::optional<std::string> DshSessionLog::lastAssistantText(const std::vector<DshSessionEvent>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->type != "assistant/message" || !it->isAppend()) continue;
    if (const auto text = it->messageText()) {
      auto trimmed = trimmedLines(*text);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return std::nullopt;
}

// MARK: plain logs

DshSessionLog DshTranscriptDecoder::readPlainLog(const std::filesystem::path& log, std::int64_t tailBytes) {
  // Header and tail are read through this one handle, so they come from the same file even if the
  // path is replaced in between. The size is taken once, and bytes appended afterwards are left
  // for the next read.
  std::shared_ptr<const kit::RegularFile> file;
  try {
    file = kit::RegularFile::open(log.string());
  } catch (const kit::RegularFileError&) {
    throw kit::ConnectorError("读不到会话记录文件");
  }
  const std::int64_t size = std::max<std::int64_t>(file->size(), 0);

  DshSessionLog result;
  try {
    // Reads at most headerReadLimit bytes. If they hold no newline, the whole piece is tried as
    // the header; a header line longer than the limit is therefore cut, fails to parse and leaves
    // the header empty, while the records are still read.
    const auto head = file->readText(0, static_cast<std::size_t>(std::min<std::int64_t>(size, headerReadLimit)));
    const auto newline = head.find('\n');
    result.header = headerOfLine(std::string_view(head).substr(0, newline));
    if (tailBytes <= 0) {
      // With no records asked for, any content at all counts as left out, so only an empty file is
      // reported as complete.
      result.truncated = size != 0;
      return result;
    }
    // For a size of 1000 and a tail of 300 the window starts at 700; for a tail of 5000 the
    // difference is negative and the start is clamped to 0. In that second case the header line is
    // part of the window and is offered to appendRecords as well.
    const std::int64_t start = std::max<std::int64_t>(size - tailBytes, 0);
    auto text = file->readText(start, static_cast<std::size_t>(size - start));
    std::string_view window = text;
    if (size - tailBytes > 0) {
      result.truncated = true;
      // The byte before the window tells whether it starts on a line boundary. In the example
      // above, a newline at 699 means the first line is whole and must be kept; otherwise
      // everything up to the first newline is the rest of a cut record and is dropped. A window
      // without a newline then holds no whole record start and becomes empty.
      if (file->readText(start - 1, 1) != "\n") {
        const auto cut = window.find('\n');
        window = cut == std::string_view::npos ? std::string_view() : window.substr(cut + 1);
      }
    }
    appendRecords(window, result.events);
  } catch (const kit::RegularFileError&) {
    throw kit::ConnectorError("读不到会话记录文件");
  }
  return result;
}

// Expects the layout written by the script's decode mode: an object with a boolean "truncated",
// then the header line, then the records. A first line of another shape throws, whereas a missing
// header or a bad record is tolerated.
DshSessionLog DshTranscriptDecoder::parseDecodeOutput(std::string_view output) {
  const auto firstEnd = output.find('\n');
  const auto first = parseJSON(output.substr(0, firstEnd));
  const JSONValue* truncated = first ? (*first)["truncated"] : nullptr;
  if (first == std::nullopt || first->objectValue() == nullptr || truncated == nullptr ||
      truncated->kind() != JSONValue::Kind::boolean)
    throw kit::ConnectorError(std::string(kCannotDecode));
  DshSessionLog result;
  result.truncated = *truncated->boolValue();
  // When firstEnd is npos, adding 1 would wrap to 0 and read the status line again as the header,
  // so this return has to come first.
  if (firstEnd == std::string_view::npos) return result;
  const auto rest = output.substr(firstEnd + 1);
  const auto secondEnd = rest.find('\n');
  // For a log with no complete frame the script writes the status line and an empty line: the
  // header stays empty and appendRecords receives an empty text.
  result.header = headerOfLine(rest.substr(0, secondEnd));
  if (secondEnd != std::string_view::npos) appendRecords(rest.substr(secondEnd + 1), result.events);
  return result;
}

// MARK: compressed logs

kit::Awaitable<DshSessionLog> DshTranscriptDecoder::readLog(std::filesystem::path log, std::int64_t tailBytes) const {
  // A tailBytes below 1 has opposite meanings in the two branches: the plain reader returns the
  // header only, while the child decodes the whole log.
  if (!hasZstdExtension(log)) co_return readPlainLog(log, tailBytes);
  if (!isPlainFile(log)) throw kit::ConnectorError("读不到会话记录文件");
  if (!node) throw kit::ConnectorError("没找到能解 DeepSeek Harness 会话记录的 node（需要 22.15 以上）");
  // The "--" ends node's own options, so what follows reaches the script as arguments, with the
  // mode first. The tail is counted there in decompressed bytes and whole frames: with three
  // frames of 80 bytes and a tail of 100, the last two are taken, 160 bytes, and the result is
  // marked truncated.
  std::vector<std::string> arguments{"-e", std::string(nodeScript), "--", "decode", log.string(),
                                     std::to_string(tailBytes < 1 ? 0 : tailBytes)};
  const auto output = co_await runner(*node, std::move(arguments), timeout);
  co_return parseDecodeOutput(output);
}

// Plain logs are read one by one here, and the compressed ones are gathered for a single child
// run. A log whose header could not be read is simply absent from the map.
kit::Awaitable<std::map<std::filesystem::path, DshSessionHeader>> DshTranscriptDecoder::readHeaders(
    std::vector<std::filesystem::path> logs) const {
  std::map<std::filesystem::path, DshSessionHeader> headers;
  std::vector<std::filesystem::path> compressed;
  for (auto& log : logs) {
    if (hasZstdExtension(log)) {
      if (isPlainFile(log)) compressed.push_back(std::move(log));
      continue;
    }
    try {
      if (auto header = readPlainLog(log, 0).header) headers.emplace(log, std::move(*header));
    } catch (const std::exception&) {
    }
  }
  // Without a node the compressed logs are left out silently, unlike readLog, which throws.
  if (compressed.empty() || !node) co_return headers;
  std::vector<std::string> arguments{"-e", std::string(nodeScript), "--", "headers"};
  // The script sends each path back as text, and this map leads from that text to the path given
  // by the caller. It points into compressed, which must not change from here on.
  std::map<std::string, const std::filesystem::path*> byPath;
  for (const auto& log : compressed) {
    arguments.push_back(log.string());
    byPath.emplace(log.string(), &log);
  }
  // One time-out covers the whole batch. If the run throws, the plain headers collected so far are
  // lost with it.
  const auto output = co_await runner(*node, std::move(arguments), timeout);
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const auto value = parseJSON(line);
    if (!value) continue;
    const auto file = DshJSON::string((*value)["file"]);
    const auto* header = (*value)["header"];
    if (!file || header == nullptr) continue;
    // A line naming a file that was not asked for is ignored, so the result holds only paths from
    // the input.
    const auto match = byPath.find(*file);
    if (match == byPath.end()) continue;
    if (auto decoded = DshSessionHeader::decode(*header)) headers.insert_or_assign(*match->second, std::move(*decoded));
  }
  co_return headers;
}

// MARK: the child

kit::Awaitable<std::string> DshTranscriptDecoder::runProcess(std::string executable, std::vector<std::string> arguments,
                                                             std::chrono::milliseconds limit) {
  // Has the parameter list of Runner, so it can serve as one directly; the output cap is fixed at
  // 256 MiB.
  return runProcessCapped(std::move(executable), std::move(arguments), limit, maxOutputBytes);
}

kit::Awaitable<std::string> DshTranscriptDecoder::runProcessCapped(std::string executable,
                                                                   std::vector<std::string> arguments,
                                                                   std::chrono::milliseconds limit, std::size_t maxOutput) {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // A caller that is already cancelled leaves here, before a child has been started that would
  // need killing and waiting for.
  if (cancellation.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<kit::ChildProcess> child;
  try {
    // The executable is copied rather than moved because the environment below is built from the
    // same string. The group of its own is what lets signalGroup reach grandchildren without
    // touching this process.
    child = kit::spawnProcess(executor, {
        .executable = executable,
        .arguments = std::move(arguments),
        .environment = kit::AgentBinary::childEnvironment(executable, {}, kit::AgentBinary::processEnvironment()),
        .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::null},
        .processGroup = kit::ProcessGroup::own,
    });
  } catch (const kit::SpawnError& error) {
    throw kit::ConnectorError("起不了 node：" + error.reason());
  }

  // The time-out kills the whole group: a grandchild holding the pipe would otherwise keep
  // the read open past the limit.
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  // The handler shares ownership of the child and the flag, so both still exist if it runs after
  // this coroutine has ended.
  timer.async_wait([child, timedOut](const boost::system::error_code& error) {
    // A cancelled timer also calls the handler, with an error set; it must not kill then.
    if (error) return;
    *timedOut = true;
    child->signalGroup(SIGKILL);
  });

  std::string output;
  bool overflow = false;
  std::exception_ptr failure;
  try {
    auto& pipe = *child->standardOutput();
    while (auto chunk = co_await kit::readChunk(pipe)) {
      // Tested before appending, so output never grows past the cap, though it may reach it. With
      // a cap of 10 and 6 bytes held, a chunk of 4 is kept and a chunk of 5 ends the run.
      if (output.size() + chunk->size() > maxOutput) {
        overflow = true;
        child->signalGroup(SIGKILL);
        break;
      }
      output += *chunk;
    }
  } catch (const boost::system::system_error& error) {
    // The exception is stored instead of handled here because co_await is not allowed inside a
    // catch block, and the child must still be killed and waited for.
    if (error.code() == asio::error::operation_aborted) failure = std::current_exception();
    // Any other read failure counts as no further output.
  }
  // The reading end is closed before the wait: a child that goes on writing then gets an error
  // instead of blocking on a full pipe. The pipe reference from the loop is dead after this.
  child->standardOutput().reset();
  if (failure) child->signalGroup(SIGKILL);
  // The timer is still armed here, so a child that has closed its output but does not exit is
  // killed at the limit too.
  const auto status = co_await child->wait();
  timer.cancel();
  if (failure) std::rethrow_exception(failure);
  // A cancellation that arrived without making the read fail is caught here, so a cancelled caller
  // does not get a result.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  // Must come before the signal test: the overflow kill also ends the child by a signal and would
  // otherwise be reported as a time-out.
  if (overflow) throw kit::ConnectorError(std::string(kCannotDecode));
  if (status.kind == kit::ExitStatus::Kind::signaled || *timedOut) throw kit::ConnectorError("解会话记录超时");
  if (!status.succeeded()) throw kit::ConnectorError(std::string(kCannotDecode));
  co_return output;
}

// MARK: the script

// Run as `node -e <script> -- <mode> <arguments...>`. Frames are found by walking their
// headers and blocks, so a frame still being appended (cut short) and everything after it
// are ignored; skippable frames are stepped over.
const std::string_view DshTranscriptDecoder::nodeScript = R"JS('use strict';
const fs = require('fs');
const zlib = require('zlib');
function frames(buf, max) {
  const out = [];
  let p = 0;
  while (buf.length - p >= 4) {
    const magic = buf.readUInt32LE(p);
    if (((magic & 0xFFFFFFF0) >>> 0) === 0x184D2A50) {
      if (buf.length - p < 8) break;
      p += 8 + buf.readUInt32LE(p + 4);
      continue;
    }
    if (magic !== 0xFD2FB528) throw new Error('bad magic');
    if (buf.length - p < 5) break;
    const start = p;
    const fhd = buf[p + 4];
    const fcs = fhd >> 6, single = (fhd >> 5) & 1, checksum = (fhd >> 2) & 1, did = fhd & 3;
    let q = p + 5;
    if (!single) q += 1;
    q += [0, 1, 2, 4][did];
    q += fcs === 0 ? single : [0, 2, 4, 8][fcs];
    let last = false;
    while (buf.length - q >= 3) {
      const h = buf[q] | (buf[q + 1] << 8) | (buf[q + 2] << 16);
      q += 3;
      last = (h & 1) === 1;
      q += ((h >> 1) & 3) === 1 ? 1 : (h >>> 3);
      if (last) break;
    }
    if (!last) break;
    if (checksum) q += 4;
    if (q > buf.length) break;
    out.push([start, q]);
    if (max && out.length >= max) break;
    p = q;
  }
  return out;
}
// Output buffers sized to the frame (its declared content size, else eight times its
// compressed size), within 16 KiB to 1 MiB: the default 16 KiB chunks cost half the time.
function contentSize(buf, range) {
  const p = range[0], fhd = buf[p + 4];
  const fcs = fhd >> 6, single = (fhd >> 5) & 1, did = fhd & 3;
  const q = p + 5 + (single ? 0 : 1) + [0, 1, 2, 4][did];
  if (fcs === 0) return single ? buf[q] : -1;
  if (fcs === 1) return buf.readUInt16LE(q) + 256;
  if (fcs === 2) return buf.readUInt32LE(q);
  return Number(buf.readBigUInt64LE(q));
}
function inflate(buf, range) {
  const known = contentSize(buf, range);
  const hint = known >= 0 ? known + 1 : (range[1] - range[0]) * 8;
  const chunkSize = Math.min(Math.max(hint, 16384), 1048576);
  return zlib.zstdDecompressSync(buf.subarray(range[0], range[1]), { chunkSize });
}
function firstLine(b) { const i = b.indexOf(10); return (i < 0 ? b : b.subarray(0, i)).toString('utf8'); }
// A header is the first line of a log's first frame, and a log can be far larger than that:
// only the log's start is read, and a first frame that does not end within it is decoded as a
// stream up to the end of its first line, within bounds.
const headerPrefix = 1048576, headerReadCap = 67108864, headerLineCap = 65536;
function readAt(fd, position, length) {
  const b = Buffer.alloc(length);
  let got = 0;
  while (got < length) {
    const n = fs.readSync(fd, b, got, length - got, position + got);
    if (n === 0) break;
    got += n;
  }
  return b.subarray(0, got);
}
function firstFrameStart(buf) {
  let p = 0;
  while (buf.length - p >= 8 && ((buf.readUInt32LE(p) & 0xFFFFFFF0) >>> 0) === 0x184D2A50) p += 8 + buf.readUInt32LE(p + 4);
  return buf.length - p >= 4 && buf.readUInt32LE(p) === 0xFD2FB528 ? p : -1;
}
function streamedFirstLine(fd, start) {
  return new Promise((resolve, reject) => {
    const z = zlib.createZstdDecompress();
    const parts = [];
    let size = 0, done = false, position = start;
    const finish = (error) => {
      if (done) return;
      done = true;
      z.destroy();
      const all = Buffer.concat(parts);
      const i = all.indexOf(10);
      if (i >= 0) resolve(all.subarray(0, i).toString('utf8'));
      else if (error) reject(error);
      else resolve(all.toString('utf8'));
    };
    z.on('data', (chunk) => {
      parts.push(chunk);
      size += chunk.length;
      if (chunk.indexOf(10) >= 0 || size >= headerLineCap) finish();
    });
    z.on('error', (error) => finish(error));
    z.on('end', () => finish());
    const pump = () => {
      while (!done) {
        if (position - start >= headerReadCap) return finish(new Error('no header line within the read cap'));
        const b = readAt(fd, position, 65536);
        if (b.length === 0) return z.end();
        position += b.length;
        if (!z.write(b)) return z.once('drain', pump);
      }
    };
    pump();
  });
}
async function headerOf(file) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    if (!fs.fstatSync(fd).isFile()) return null;
    const head = readAt(fd, 0, headerPrefix);
    const found = frames(head, 1);
    if (found.length) return JSON.parse(firstLine(inflate(head, found[0])));
    const start = firstFrameStart(head);
    return start < 0 ? null : JSON.parse(await streamedFirstLine(fd, start));
  } finally {
    fs.closeSync(fd);
  }
}
async function headers(files) {
  const lines = [];
  for (const file of files) {
    let header = null;
    try { header = await headerOf(file); } catch (e) { header = null; }
    lines.push(JSON.stringify({ file: file, header: header }));
  }
  fs.writeSync(1, lines.join('\n') + '\n');
}
function writeAll(b) { let o = 0; while (o < b.length) o += fs.writeSync(1, b, o, b.length - o); }
function decode(file, countText) {
  let count = Number(countText);
  if (!Number.isFinite(count)) count = 0;
  const buf = fs.readFileSync(file);
  const found = frames(buf);
  if (!found.length) { fs.writeSync(1, '{"truncated":false}\n\n'); return; }
  const first = inflate(buf, found[0]);
  const header = firstLine(first);
  if (count === 0) {
    // The whole log, written frame by frame as it is decoded. A frame that fails to decode
    // fails the run (and so discards what was written) as before.
    fs.writeSync(1, '{"truncated":false}\n' + header + '\n');
    writeAll(first);
    for (let k = 1; k < found.length; k += 1) writeAll(inflate(buf, found[k]));
    return;
  }
  const parts = [];
  let taken = 0, i = found.length;
  while (i > 0) {
    if (taken >= count) break;
    i -= 1;
    const part = i === 0 ? first : inflate(buf, found[i]);
    parts.push(part);
    taken += part.length;
  }
  parts.reverse();
  const skipped = i > 0;
  if (skipped) {
    const before = i - 1 === 0 ? first : inflate(buf, found[i - 1]);
    if (before.length && before[before.length - 1] !== 10) {
      let k = 0, j = -1;
      for (; k < parts.length; k += 1) { j = parts[k].indexOf(10); if (j >= 0) break; }
      parts.splice(0, k + 1, ...(j < 0 ? [] : [parts[k].subarray(j + 1)]));
    }
  }
  fs.writeSync(1, JSON.stringify({ truncated: skipped }) + '\n' + header + '\n');
  for (const part of parts) writeAll(part);
}
if (typeof zlib.zstdDecompressSync !== 'function') { process.stderr.write('node without zstd\n'); process.exit(3); }
const args = process.argv.slice(1);
if (args[0] === 'headers') headers(args.slice(1));
else if (args[0] === 'decode') decode(args[1], args[2]);
else process.exit(2);
)JS";

}  // namespace mobrel::connectors::dsh
