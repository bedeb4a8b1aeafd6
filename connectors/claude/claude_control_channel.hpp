// The control protocol of an owned `claude` process: its standard input as a channel that
// carries the user-message lines and the answers to permission questions, the reading of the
// control lines it prints, and the writing of the answer lines.
//
// ClaudeControlChannel: send() and close() may be called from any thread; neither blocks.
// Lines are written in the order of their send() calls by one writer on the channel's own
// strand; close() is queued behind them, so every accepted line is written before the pipe
// closes (end of input for claude). A failed write (claude has exited) is swallowed: this
// process ignores SIGPIPE, so the write fails with EPIPE instead of killing the agent.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::connectors::claude {

class ClaudeControlChannel : public std::enable_shared_from_this<ClaudeControlChannel> {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Takes the write end of the process's standard input.
  static std::shared_ptr<ClaudeControlChannel> create(Pipe pipe);

  // Queues one line (already ending in "\n"). False, and nothing written, once closed; true
  // means accepted for writing, not written.
  bool send(std::string line);
  // Closes once; later calls do nothing.
  void close();
  bool isClosed() const;

 private:
  explicit ClaudeControlChannel(Pipe pipe);
  void startWriterLocked();
  kit::Awaitable<void> writeLoop();

  kit::Strand strand_;
  Pipe pipe_;  // touched only by the writer on strand_
  mutable std::mutex mutex_;
  std::deque<std::string> pending_;
  bool closed_ = false;
  bool writing_ = false;
};

// One control line that claude printed.
struct ClaudeControlRequest {
  struct CanUseTool {
    std::string requestID;
    std::string toolName;
    std::string input;  // the tool input as JSON object text with sorted keys ("{}" when none)
    std::optional<std::string> toolUseID;
    bool operator==(const CanUseTool&) const = default;
  };
  struct Cancel {
    std::string requestID;
    bool operator==(const Cancel&) const = default;
  };
  struct Unsupported {
    std::string requestID;
    std::string subtype;
    bool operator==(const Unsupported&) const = default;
  };
  // A control request whose line our parser refuses (a lone surrogate, nesting past our
  // bound, ...), read without it as far as it can be (kit::RawJSON): it is still answered.
  struct Unreadable {
    std::string requestID;  // empty when it cannot be read: then nothing can be answered
    std::string subtype;  // empty when it cannot be read either
    std::optional<std::string> toolName;
    std::string why;  // kit::RawJSON::whyUnreadable
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<CanUseTool, Cancel, Unsupported, Unreadable> value;
  bool operator==(const ClaudeControlRequest&) const = default;

  // Nothing for a line that is not a control line, or a readable one without a request id.
  static std::optional<ClaudeControlRequest> parse(std::string_view line);
};

// The connector's answer to one permission question.
struct ClaudePermissionDecision {
  enum class Behavior { allow, deny };
  Behavior behavior = Behavior::allow;
  std::optional<std::string> updatedInput;  // allow: JSON object text replacing the input
  std::string message;                      // deny: shown to the model

  static ClaudePermissionDecision allow(std::optional<std::string> updatedInput = std::nullopt) {
    return {Behavior::allow, std::move(updatedInput), {}};
  }
  static ClaudePermissionDecision deny(std::string message) { return {Behavior::deny, std::nullopt, std::move(message)}; }
  bool isAllow() const noexcept { return behavior == Behavior::allow; }
  bool operator==(const ClaudePermissionDecision&) const = default;
};

namespace ClaudeControlOutput {
// {"response":{"request_id":…,"response":<decision>,"subtype":"success"},"type":"control_response"}
// and a line feed. An allow without updated input sends `input` back.
std::string success(std::string_view requestID, const ClaudePermissionDecision& decision, std::string_view input);
// {"response":{"error":…,"request_id":…,"subtype":"error"},"type":"control_response"} and a line feed.
std::string error(std::string_view requestID, std::string_view message);
}  // namespace ClaudeControlOutput

}  // namespace mobrel::connectors::claude
