#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"

#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

namespace mobrel::core {

namespace {

using protocol::WorkspaceError;
using protocol::WorkspaceFailure;
using Code = WorkspaceFailure::Code;
using Opened = RemoteControlSealing::OpenedRequest;
namespace Path = protocol::WorkspacePath;

WorkspaceHTTPResponse text(int status, std::string_view message) {
  return {WorkspaceHTTPResponse::Text{.status = status, .message = std::string(message)}};
}

template <class T>
std::string encodeReply(const T& record) {
  try {
    return protocol::ProtocolJSON::encode(record);
  } catch (...) {
    return "{}";
  }
}

// Seals a JSON body for its request; no key any more gives the pairing text.
WorkspaceHTTPResponse sealed(const RemoteControlSealing& sealing, const std::string& json, const Opened* context) {
  try {
    return {WorkspaceHTTPResponse::JSON{.body = sealing.sealJSON(json, context)}};
  } catch (const RemoteControlSealing::Rejected&) {
    return text(403, WorkspaceEndpoints::pairingNeeded);
  }
}

// Standard base64 of at most `maxText` characters; tooLarge before decoding, invalid after.
std::string decodeBase64(const std::string& text, std::size_t maxText) {
  if (text.size() > maxText) throw WorkspaceError(Code::tooLarge);
  auto bytes = protocol::Base64URL::decode(text);
  if (!bytes) throw WorkspaceError(Code::invalid);
  return std::string(protocol::asText(*bytes));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool WorkspaceEndpoints::handles(std::string_view, std::string_view path) const {
  if (path == Path::status || path == Path::arm) return true;
  if (startsWith(path, "/fs/")) return true;
  return startsWith(path, "/term/") && path != Path::termAttach;
}

bool WorkspaceEndpoints::acceptsSocket(std::string_view path) const {
  return parts_->terminals != nullptr && path == Path::termAttach;
}

std::shared_ptr<WorkspaceSocketHandler> WorkspaceEndpoints::makeSocketHandler(
    std::string_view path, const std::map<std::string, std::string>& query, std::shared_ptr<WorkspaceSocket> socket) const {
  if (!parts_->terminals || path != Path::termAttach) return nullptr;
  const auto id = query.find("id");
  const auto nonce = query.find("cn");
  if (id == query.end() || nonce == query.end()) return nullptr;
  return parts_->terminals->attach(id->second, nonce->second, std::move(socket));
}

kit::Awaitable<WorkspaceHTTPResponse> WorkspaceEndpoints::route(WorkspaceHTTPRequest request) const {
  const auto parts = parts_;
  const auto& sealing = *parts->sealing;
  if (!sealing.isConfigured()) co_return text(403, pairingNeeded);
  const auto sealedQuery = request.query.find("sealed");
  if (request.method == "GET" && request.path == Path::status && sealedQuery == request.query.end()) {
    co_return sealed(sealing, encodeReply(co_await parts->status()), nullptr);
  }
  // The remote-control page seals its GET requests into the query, as the remote-control
  // server wants them; its status is then answered for that request, like a POST's.
  const bool sealedGet = request.method == "GET" && request.path == Path::status;
  if (request.method != "POST" && !sealedGet) co_return text(405, "method not allowed");
  Opened opened;
  try {
    const auto envelope = sealedGet ? boost::json::serialize(boost::json::object{{"sealed", sealedQuery->second}}) : request.body;
    opened = parts->sealing->admit(sealing.openEnvelope(envelope, request.path));
  } catch (const RemoteControlSealing::Rejected& e) {
    co_return e.rejection() == RemoteControlSealing::Rejection::busy ? text(503, "busy") : text(403, "rejected");
  } catch (...) {
    co_return text(403, "rejected");
  }
  if (opened.path == Path::status) co_return sealed(sealing, encodeReply(co_await parts->status()), &opened);
  if (opened.path == Path::arm) {
    bool on = false;
    try {
      on = opened.decode<protocol::WorkspaceRequest::Arm>().on;
    } catch (...) {
      on = false;
    }
    parts->arm->set(on);
    co_return sealed(sealing, encodeReply(co_await parts->status()), &opened);
  }
  if (!opened.channel) co_return text(403, "rejected");
  WorkspaceFailure failure;
  try {
    co_return co_await dispatch(opened);
  } catch (const WorkspaceError& e) {
    failure = e.failure();
  } catch (const protocol::DecodingError&) {
    failure = {.code = Code::invalid};
  } catch (...) {
    failure = {.code = Code::failed};
  }
  co_return sealed(sealing, protocol::WorkspaceReply::failure(failure), &opened);
}

kit::Awaitable<WorkspaceHTTPResponse> WorkspaceEndpoints::dispatch(const Opened& opened) const {
  namespace Request = protocol::WorkspaceRequest;
  const auto parts = parts_;
  const auto& path = opened.path;
  auto& executor = *parts->executor;
  const auto reply = [&](const auto& record) { return sealed(*parts->sealing, encodeReply(record), &opened); };
  const auto requireArm = [&] {
    if (!parts->arm->checkAndExtend()) throw WorkspaceError(Code::locked);
  };
  const WorkspaceFiles files = parts->files;

  if (path == Path::fsList) {
    const auto request = opened.decode<Request::List>();
    auto listing = co_await executor.run(
        [files, request] { return files.list(request.path, request.hidden.value_or(false)); });
    if (parts->git && !listing.path.empty()) {
      if (auto marks = co_await parts->git->marks(listing.path)) {
        for (auto& entry : listing.entries) {
          const auto mark = marks->marks.find(entry.name);
          if (mark != marks->marks.end()) entry.git = mark->second;
        }
        listing.repoRoot = marks->repoRoot;
      }
    }
    co_return reply(listing);
  }
  if (path == Path::fsRead) {
    const auto request = opened.decode<Request::Target>();
    auto read = co_await executor.run([files, request] { return files.openForRead(request.path); });
    co_return readStream(opened, std::move(read));
  }
  if (path == Path::fsWrite) {
    requireArm();
    const auto request = opened.decode<Request::Write>();
    auto content = decodeBase64(request.content, protocol::WorkspaceLimits::maxWriteText);
    auto stamp = co_await executor.run([files, request, content = std::move(content)] {
      return files.write(request.path, content, request.expect);
    });
    co_return reply(stamp);
  }
  if (path == Path::fsMkdir || path == Path::fsCreate || path == Path::fsTrash) {
    requireArm();
    const auto request = opened.decode<Request::Target>();
    co_await executor.run([files, request, path] {
      if (path == Path::fsMkdir) {
        files.makeDirectory(request.path);
      } else if (path == Path::fsCreate) {
        files.createFile(request.path);
      } else {
        files.trash(request.path);
      }
    });
    co_return reply(protocol::WorkspaceEmpty{});
  }
  if (path == Path::fsRename) {
    requireArm();
    const auto request = opened.decode<Request::Rename>();
    co_await executor.run([files, request] { files.rename(request.from, request.to); });
    co_return reply(protocol::WorkspaceEmpty{});
  }
  if (path == Path::fsUploadBegin) {
    requireArm();
    const auto request = opened.decode<Request::UploadBegin>();
    auto uploads = parts->uploads;
    auto id = co_await executor.run([uploads, request] { return uploads->begin(request.dir, request.name, request.size); });
    co_return reply(protocol::WorkspaceUploadStarted{.uploadId = std::move(id)});
  }
  if (path == Path::fsUploadChunk) {
    requireArm();
    const auto request = opened.decode<Request::UploadChunk>();
    auto bytes = decodeBase64(request.bytes, protocol::WorkspaceLimits::maxChunkText);
    auto uploads = parts->uploads;
    auto received = co_await executor.run([uploads, request, bytes = std::move(bytes)] {
      return uploads->chunk(request.uploadId, request.offset, bytes);
    });
    co_return reply(protocol::WorkspaceUploadProgress{.received = received});
  }
  if (path == Path::fsUploadCommit) {
    requireArm();
    const auto request = opened.decode<Request::UploadCommit>();
    auto uploads = parts->uploads;
    auto landed = co_await executor.run([uploads, request] { return uploads->commit(request.uploadId); });
    co_return reply(protocol::WorkspaceCommitted{.path = std::move(landed)});
  }
  if (path == Path::termList || path == Path::termCreate || path == Path::termClose) {
    const auto terminals = parts->terminals;
    if (!terminals) co_return text(501, "unsupported");
    if (path == Path::termList) {
      co_return sealed(*parts->sealing, co_await terminals->list(), &opened);
    }
    if (path == Path::termCreate) {
      requireArm();
      const auto fields = protocol::ProtocolJSON::parse(opened.plaintext);
      const protocol::JSONReader reader(fields);
      auto cwd = reader.string("cwd");
      const auto cols = reader.integer("cols");
      const auto rows = reader.integer("rows");
      auto id = co_await terminals->create(std::move(cwd), cols, rows);
      boost::json::object created;
      created["id"] = id;
      co_return sealed(*parts->sealing, protocol::ProtocolJSON::encode(boost::json::value(std::move(created))), &opened);
    }
    const auto fields = protocol::ProtocolJSON::parse(opened.plaintext);
    auto id = protocol::JSONReader(fields).string("id");
    if (terminals->hasExited(id) != true) requireArm();
    co_await terminals->close(std::move(id));
    co_return reply(protocol::WorkspaceEmpty{});
  }
  co_return text(501, "unsupported");
}

namespace {

// One opened file shared by the stream's reads: closed once, after the last read.
class StreamingFile {
 public:
  explicit StreamingFile(std::shared_ptr<WorkspaceOpenFile> file) : file_(std::move(file)) {}
  ~StreamingFile() { requestClose(); }
  std::string read(std::size_t maximum) {
    {
      std::lock_guard lock(mutex_);
      if (closeRequested_) throw boost::system::system_error(boost::asio::error::operation_aborted);
      ++reading_;
    }
    std::string block;
    std::exception_ptr failure;
    try {
      block = file_->read(maximum);
    } catch (...) {
      failure = std::current_exception();
    }
    bool close = false;
    {
      std::lock_guard lock(mutex_);
      --reading_;
      if (reading_ == 0 && closeRequested_ && !closed_) close = closed_ = true;
    }
    if (close) file_->close();
    if (failure) std::rethrow_exception(failure);
    return block;
  }
  void requestClose() {
    bool close = false;
    {
      std::lock_guard lock(mutex_);
      closeRequested_ = true;
      if (reading_ == 0 && !closed_) close = closed_ = true;
    }
    if (close) file_->close();
  }

 private:
  std::shared_ptr<WorkspaceOpenFile> file_;
  std::mutex mutex_;
  int reading_ = 0;
  bool closeRequested_ = false;
  bool closed_ = false;
};

}  // namespace

WorkspaceHTTPResponse WorkspaceEndpoints::readStream(const Opened& opened, WorkspaceOpenedRead read) const {
  auto parts = parts_;
  auto file = std::make_shared<StreamingFile>(std::move(read.file));
  auto header = read.header;
  auto writer = [parts, file, header, opened](WorkspaceHTTPResponse::Write write) -> kit::Awaitable<void> {
    struct CloseAtEnd {
      std::shared_ptr<StreamingFile> file;
      ~CloseAtEnd() { file->requestClose(); }
    } closeAtEnd{file};
    const auto& sealing = *parts->sealing;
    const auto packet = [&](protocol::WorkspacePacket::Kind kind, std::string_view payload, std::int64_t part) {
      return sealing.sealBinary(protocol::WorkspacePacket::encode(kind, protocol::asBytes(payload)),
                                sealing.partLabel(opened, part));
    };
    if (!co_await write(packet(protocol::WorkspacePacket::Kind::header, protocol::ProtocolJSON::encode(header), 0))) {
      co_return;
    }
    std::int64_t part = 1;
    std::int64_t sent = 0;
    for (;;) {
      if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      auto block = co_await parts->executor->run([file] { return file->read(protocol::WorkspacePacket::chunkBytes); });
      if (block.empty()) break;
      sent += static_cast<std::int64_t>(block.size());
      if (!co_await write(packet(protocol::WorkspacePacket::Kind::data, block, part++))) co_return;
    }
    co_await write(packet(protocol::WorkspacePacket::Kind::end,
                          protocol::ProtocolJSON::encode(protocol::WorkspaceReadEnd{.size = sent}), part));
  };
  return {WorkspaceHTTPResponse::Stream{.writer = std::move(writer)}};
}

kit::Awaitable<bool> WorkspaceSocket::send(protocol::Bytes message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
  }
  co_return co_await sendMessage_(std::move(message));
}

kit::Awaitable<void> WorkspaceSocket::close(int code, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    closed_ = true;
  }
  if (onClose_) onClose_();
  co_await sendClose_(code, std::move(reason));
}

bool WorkspaceSocket::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void WorkspaceSocket::markClosed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace mobrel::core
