// The one reader of a peer's request (an approval, a question, a tool's input): it reads the
// request member by member, at every depth, into what the phone shows, and tells what it
// could not show, so that such a request is declined instead of asked.
//
// Every read names a member by its exact bytes (as the peer looks it up) and marks it read.
// What is left over, at any depth, once the connector has read what it shows:
//   - a member present and not null that no read took (`unread`);
//   - a member read as one type that has another (`wrongType`): a text read of a number, an
//     object read of a string, ... (it is not shown, so it does not count as read);
//   - two keys of one object that are one key to JSONValue and two to the peer: the same key
//     twice, or two canonically equivalent keys ("Key" and "\u212Aey") (`sameKey`). What the
//     peer does with them cannot be shown, whichever the phone would show.
// Any of them makes the request declined, with `declineReason` on the task's note
// (protocol::shown::declinedNote(why)).
//
// Readers of one request share their marks: a reader of a member object or of an array
// element is part of the request's reading, and `leftOver` / `declineReason` of any of them
// cover the whole request (every reader made from the root). Readers are cheap handles;
// the tree they read lives as long as any of them.
//
// The raw text: the reader needs the request as the peer wrote it, not a JSONValue (which
// has already merged keys). The Codex app server keeps each server request's line
// (`CodexServerRequest::text`); a JSON-RPC transport over JSONRPCPeer installs a
// `RawRequestHandler` (`JSONRPCPeer::setRawRequestHandler`) and gets the message's text
// with each request; `forMessage` reads the params of such a message. Other transports
// (hook input, stream lines) pass the text they were given to `parse`.
#pragma once

#include "MobrelConnectorKit/runtime/peer_json.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

class RequestReader {
 public:
  struct LeftOver {
    enum class Why : std::uint8_t { unread, wrongType, sameKey };
    // Where: "params" members by their key, "a.b", "list[2].c" (the root itself is "params"
    // in notes when it is not an object).
    std::string path;
    Why why = Why::unread;
  };

  // Reads `root`; `path` names it in notes (empty: the root of a request's params).
  explicit RequestReader(PeerJSON root, std::string path = {});
  explicit RequestReader(std::shared_ptr<const PeerJSON> root, std::string path = {});
  // Parses `text` and reads it. Throws protocol::DecodingError for bad text (PeerJSON::parse).
  static RequestReader parse(std::string_view text, std::string path = {}, PeerJSON::Limits limits = {});
  // The reader of the `params` of a JSON-RPC message's text (the message's own members are
  // not the request's: they route it). A message whose object holds two keys that are one
  // to JSONValue leaves that over. Throws protocol::DecodingError for bad text.
  static RequestReader forMessage(std::string_view messageText, PeerJSON::Limits limits = {});

  // The value read (an object, for the keyed reads below).
  const PeerJSON& value() const noexcept;
  const std::string& path() const noexcept;
  // Whether the member is present and not null (marks nothing).
  bool has(std::string_view key) const;
  // The kind of the member when it is present and not null (marks nothing), for a member
  // that may come in more than one shape.
  std::optional<PeerJSON::Kind> kindOf(std::string_view key) const;

  // Typed reads of a member: nothing when it is absent or null; nothing, and the member left
  // over as `wrongType`, when it has another type. A read marks the member read.
  std::optional<std::string> text(std::string_view key);
  std::optional<std::int64_t> integer(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<double> number(std::string_view key);  // an integer or a double
  // A member object read by a reader of its own (whose members are then read, or left over).
  std::optional<RequestReader> object(std::string_view key);
  // A member array, a reader for each element (an element no read takes is left over whole).
  std::optional<std::vector<RequestReader>> array(std::string_view key);
  // A member array of texts; an element that is not text is left over as `wrongType` (and
  // the result is nothing, so a partial list is never shown as the whole).
  std::optional<std::vector<std::string>> texts(std::string_view key);
  // A member shown whole, as its exact JSON text (PeerJSON::jsonText): bulk, or a value the
  // text renders in full. Keys that are one to JSONValue anywhere inside it are left over.
  std::optional<std::string> whole(std::string_view key);
  // The member's tree, read whole as `whole` reads it, for a caller that renders it itself.
  const PeerJSON* take(std::string_view key);
  // A string member whose text is itself JSON (tool arguments sent as a string): a reader of
  // that tree, named "key" in notes. Text that is not JSON leaves the member over (`wrongType`).
  std::optional<RequestReader> embedded(std::string_view key);
  // Members that route or name the request and change nothing an allow does.
  void pass(std::initializer_list<std::string_view> keys);

  // Reads of the value itself, for an array element (or a root) that is not an object.
  std::optional<std::string> textValue();
  // The value itself as an array: a reader for each element (nothing, and the value left
  // over as `wrongType`, when it is no array).
  std::optional<std::vector<RequestReader>> elements();
  // The value itself shown whole (as `whole`).
  std::string wholeValue();
  // Marks the value itself read without showing it (an element that only routes).
  void passValue();

  // Everything left over in the whole request, in the order found.
  std::vector<LeftOver> leftOver() const;
  // The paths of `left`, escaped through the rule (protocol::shown::escapedName: "K" and
  // U+212A read apart), joined with
  // "、"; past `named` of them, " 等 N 项" (N all of them). Empty for none.
  static std::string namedPaths(const std::vector<LeftOver>& left, std::size_t named = 8);
  // Why the request cannot be shown, naming what was left over, for
  // protocol::shown::declinedNote; nothing when nothing is left over. `peer` names the agent
  // ("Codex", "Claude Code", ...):
  //   "<peer> 发来了 Mobrel 不认识的内容（a、b.c），没法让你看清批准会做什么"
  //   "<peer> 发来的内容里有 Mobrel 分不开的同名键（x.Key），没法让你看清批准会做什么"
  // (the second when any two keys are one to JSONValue, naming those).
  std::optional<std::string> declineReason(std::string_view peer) const;

  struct State;

 private:
  RequestReader(std::shared_ptr<State> state, std::size_t node);
  std::shared_ptr<State> state_;
  std::size_t node_ = 0;
};

}  // namespace mobrel::kit
