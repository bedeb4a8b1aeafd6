/*
 * Drives a read loop that feeds chunks of agent output through a line framer, classifies each
 * complete line by its "type" member, and keeps the running outcome in members guarded by one
 * mutex. consume() works in two phases: it updates state and gathers events under the lock, then
 * calls the callbacks with the lock released. The end of the stream, or a driver's own call,
 * reaches finish(), which turns the gathered state into one Result. Callbacks should be set before
 * start(), since events that pass earlier are not replayed.
 */
#include "MobrelConnectorKit/transports/stream_json_reader.hpp"

#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

namespace mobrel::kit {

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
// because start() relies on weak_from_this().
std::shared_ptr<StreamJSONReader> StreamJSONReader::create(std::unique_ptr<ByteReader> input) {
  return std::shared_ptr<StreamJSONReader>(new StreamJSONReader(std::move(input)));
}

StreamJSONReader::StreamJSONReader(std::unique_ptr<ByteReader> input) : input_(std::move(input)) {}

void StreamJSONReader::onSessionID(SessionIDCallback callback) {
  std::lock_guard lock(mutex_);
  sessionIDCallback_ = std::move(callback);
}
void StreamJSONReader::onFinished(FinishedCallback callback) {
  std::lock_guard lock(mutex_);
  finishedCallback_ = std::move(callback);
}
void StreamJSONReader::onControlRequest(ControlCallback callback) {
  std::lock_guard lock(mutex_);
  controlCallback_ = std::move(callback);
}
void StreamJSONReader::onResult(ResultCallback callback) {
  std::lock_guard lock(mutex_);
  resultCallback_ = std::move(callback);
}
StreamJSONReader::SessionIDCallback StreamJSONReader::sessionIDCallback() const {
  std::lock_guard lock(mutex_);
  return sessionIDCallback_;
}
StreamJSONReader::FinishedCallback StreamJSONReader::finishedCallback() const {
  std::lock_guard lock(mutex_);
  return finishedCallback_;
}
StreamJSONReader::ControlCallback StreamJSONReader::controlCallback() const {
  std::lock_guard lock(mutex_);
  return controlCallback_;
}
StreamJSONReader::ResultCallback StreamJSONReader::resultCallback() const {
  std::lock_guard lock(mutex_);
  return resultCallback_;
}

void StreamJSONReader::start(const Executor& executor) {
  std::lock_guard lock(mutex_);
  // A second call, a call after finish() and a null input all return silently.
  if (started_ || finished_ || !input_) return;
  started_ = true;
  std::weak_ptr<StreamJSONReader> weak = weak_from_this();
  // The loop owns the stream, not the reader.
  loop_ = spawnTask(executor, [weak, input = input_]() -> Awaitable<void> {
    while (true) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await input->read();
      } catch (const boost::system::system_error& e) {
        // A cancelled read leaves without calling finish(), so no Result is reported from here.
        if (e.code() == boost::asio::error::operation_aborted) co_return;
        chunk.reset();  // a broken pipe ends the stream like end of file
      }
      // The strong reference lasts for one pass of the loop only. Held across the co_await, it
      // would keep the reader alive while a read is pending.
      auto reader = weak.lock();
      if (!reader) co_return;
      if (!chunk) {
        reader->finish();
        co_return;
      }
      reader->consume(*chunk);
    }
  });
}

void StreamJSONReader::consume(std::string_view chunk) {
  // Owns a copy of the line, because the framer's views are gone by the time the callbacks run.
  // The session id is the one known when the line was read: a request that precedes the init line
  // carries none, even if both came in one chunk.
  struct Control {
    std::string line;
    std::optional<std::string> sessionID;
  };
  std::optional<std::string> newSessionID;
  SessionIDCallback sessionCallback;
  std::vector<Control> controls;
  bool resultSeen = false;
  ControlCallback control;
  ResultCallback result;
  {
    std::lock_guard lock(mutex_);
    framer_.append(chunk);
    // Lines are read in place (valid until finishChunk), not copied.
    while (auto next = framer_.nextLine()) {
      const std::string_view line = *next;
      // A line whose first member says it is a user message (tool results, often large) is
      // of no interest here: it is not parsed at all.
      if (line.starts_with(R"({"type":"user")")) continue;
      JSONValue object;
      try {
        object = JSONValue::parse(line);
      } catch (const std::exception&) {
        const auto type = RawJSON::text(line, {"type"});
        if (type == "control_request" || type == "control_cancel_request") {
          // A control request our parser refuses still waits for its answer: the driver
          // reads what it can of it and answers.
          controls.push_back(Control{std::string(line), sessionID_});
        } else if (type == "result") {
          // The run's end all the same (its denials repeat a tool input we could not read):
          // the members that tell how it ended are read without the parser.
          JSONValue summary = JSONValue::object({{"type", "result"}});
          // Compares the raw JSON token, so only a bare true counts. A refused line with
          // "is_error":true and "result":"x" goes on below as a parsed one would: failed_ is set,
          // and both lastText_ and errorText_ become "x".
          if (auto member = RawJSON::member(line, {"is_error"}); member == "true") summary.set("is_error", true);
          if (auto subtype = RawJSON::text(line, {"subtype"})) summary.set("subtype", *subtype);
          if (auto text = RawJSON::text(line, {"result"})) summary.set("result", *text);
          object = std::move(summary);
        }
        // Still null for a refused control request, already queued above, and for refused lines of
        // other types.
        if (object.isNull()) continue;
      }
      if (object.objectValue() == nullptr) continue;
      const JSONValue* typeMember = object["type"];
      const std::string* type = typeMember != nullptr ? typeMember->stringValue() : nullptr;
      if (type == nullptr) continue;
      if (*type == "system") {
        const JSONValue* subtype = object["subtype"];
        const JSONValue* id = object["session_id"];
        // The first non-empty id wins; later init lines change nothing and trigger no callback.
        if (!sessionID_ && subtype && subtype->stringValue() && *subtype->stringValue() == "init" && id &&
            id->stringValue() && !id->stringValue()->empty()) {
          sessionID_ = *id->stringValue();
          newSessionID = sessionID_;
          sessionCallback = sessionIDCallback_;
        }
      } else if (*type == "assistant") {
        // A message without text, such as one holding only tool calls, leaves the previous answer
        // in place.
        if (auto text = assistantText(object); text && !text->empty()) lastText_ = std::move(*text);
      } else if (*type == "result") {
        sawResult_ = true;
        const JSONValue* isErrorMember = object["is_error"];
        const bool isError = isErrorMember != nullptr && isErrorMember->boolValue().value_or(false);
        const JSONValue* subtypeMember = object["subtype"];
        const std::string subtype = subtypeMember != nullptr && subtypeMember->stringValue() != nullptr
                                        ? *subtypeMember->stringValue()
                                        : std::string("success");
        // Either sign is enough, and a later successful result does not clear it. A missing
        // subtype counts as "success".
        if (isError || subtype != "success") failed_ = true;
        const JSONValue* resultMember = object["result"];
        if (resultMember != nullptr && resultMember->stringValue() != nullptr && !resultMember->stringValue()->empty()) {
          lastText_ = *resultMember->stringValue();
          // A run that failed by its subtype alone updates lastText_ but leaves errorText_ as it
          // was.
          if (isError) errorText_ = *resultMember->stringValue();
        }
        resultSeen = true;
      } else if (*type == "control_request" || *type == "control_cancel_request") {
        controls.push_back(Control{std::string(line), sessionID_});
      }
    }
    framer_.finishChunk();
    if (!controls.empty()) control = controlCallback_;
    if (resultSeen) result = resultCallback_;
  }
  // The order is fixed whatever the order of lines in the chunk: session id, control requests in
  // line order, then the result. Several result lines in one chunk give a single call.
  if (newSessionID && sessionCallback) sessionCallback(*newSessionID);
  if (control) {
    for (const Control& c : controls) control(c.line, c.sessionID);
  }
  if (result) result();
}

void StreamJSONReader::finish() {
  Result summary;
  FinishedCallback callback;
  {
    std::lock_guard lock(mutex_);
    // The loop and the driver may both get here; the first one reports.
    if (finished_) return;
    finished_ = true;
    loop_.cancel();
    // A stream that ends after an answer but before a result line gives that answer in lastText
    // with failed true.
    summary = Result{sessionID_, lastText_, failed_ || !sawResult_, errorText_};
    callback = finishedCallback_;
  }
  if (callback) callback(summary);
}

std::optional<std::string> StreamJSONReader::assistantText(const JSONValue& object) {
  const JSONValue* content = nullptr;
  const JSONValue* message = object["message"];
  if (message != nullptr && message->objectValue() != nullptr && (*message)["content"] != nullptr) {
    content = (*message)["content"];
  } else {
    content = object["content"];
  }
  if (content == nullptr) return std::nullopt;
  if (const std::string* text = content->stringValue()) return protocol::unicode::trimmed(*text);
  const JSONValue::Array* parts = content->arrayValue();
  if (parts == nullptr) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const JSONValue& part : *parts) {
    // One element that is not an object rejects the whole message, while an object without a
    // string "text" is merely skipped: texts "a" and "b" around a tool call give "a\nb".
    if (part.objectValue() == nullptr) return std::nullopt;
    const JSONValue* text = part["text"];
    if (text == nullptr || text->stringValue() == nullptr) continue;
    // A flag rather than joined.empty(), so that an empty first text still gets its separator.
    if (!first) joined += '\n';
    joined += *text->stringValue();
    first = false;
  }
  return protocol::unicode::trimmed(joined);
}

}  // namespace mobrel::kit
