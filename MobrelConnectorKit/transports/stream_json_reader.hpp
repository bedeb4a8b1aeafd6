// Follows the standard output of an agent that writes one JSON object per line (Claude
// Code's stream-JSON output) and turns it into a few facts: the session id announced by the
// agent, the text of the latest answer, whether the run ended well, the raw control requests,
// and a summary when the stream ends.
//
// The reader only reads: it never owns the process nor writes to it. Malformed or unexpected
// lines are ignored without a word, except two our parser refuses: a control request is
// handed on as any control line (the driver must still answer it), and the result line
// (which repeats a denied tool's input) is read for how the run ended; a partial line longer than kMaxPartialLine is dropped.
//
// Threading: the read loop runs on the executor given to start(); the driver sets callbacks
// and may call finish() from any thread. One lock guards the state; every callback is read
// under it and called after it is released, so a callback may call back into the reader.
// The read loop holds the reader weakly: releasing the reader ends the loop.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/transports/byte_stream.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/line_framer.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

class StreamJSONReader : public std::enable_shared_from_this<StreamJSONReader> {
 public:
  static constexpr std::size_t kMaxPartialLine = 1024 * 1024;

  struct Result {
    std::optional<std::string> sessionID;
    std::optional<std::string> lastText;
    bool failed = true;  // also true when no result line was seen
    std::optional<std::string> errorText;
    friend bool operator==(const Result&, const Result&) = default;
  };

  using SessionIDCallback = std::function<void(const std::string& sessionID)>;
  using FinishedCallback = std::function<void(const Result& result)>;
  using ControlCallback = std::function<void(const std::string& line, const std::optional<std::string>& sessionID)>;
  using ResultCallback = std::function<void()>;

  // Reads from `input` once started (a child's standard output, usually).
  static std::shared_ptr<StreamJSONReader> create(std::unique_ptr<ByteReader> input);

  void onSessionID(SessionIDCallback callback);
  void onFinished(FinishedCallback callback);
  void onControlRequest(ControlCallback callback);
  void onResult(ResultCallback callback);
  SessionIDCallback sessionIDCallback() const;
  FinishedCallback finishedCallback() const;
  ControlCallback controlCallback() const;
  ResultCallback resultCallback() const;

  // Starts the read loop; the end of the stream leads to finish(). Once only.
  void start(const Executor& executor);
  // Processes one chunk of bytes (the read loop's step; also usable without a stream).
  void consume(std::string_view chunk);
  // Runs once: stops reading and reports the Result to the finished callback. Bytes of a last
  // line without "\n" are never parsed.
  void finish();

  // The text of an assistant message: "message"."content" (or "content"), a string trimmed,
  // or the "text" members of an array of objects joined with "\n" and trimmed.
  static std::optional<std::string> assistantText(const JSONValue& object);

 private:
  explicit StreamJSONReader(std::unique_ptr<ByteReader> input);

  mutable std::mutex mutex_;
  std::shared_ptr<ByteReader> input_;
  SpawnedTask<void> loop_;
  LineFramer framer_{kMaxPartialLine};
  std::optional<std::string> sessionID_;
  std::optional<std::string> lastText_;
  std::optional<std::string> errorText_;
  bool sawResult_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool started_ = false;
  SessionIDCallback sessionIDCallback_;
  FinishedCallback finishedCallback_;
  ControlCallback controlCallback_;
  ResultCallback resultCallback_;
};

}  // namespace mobrel::kit
