// What can still be read of a peer's text that our JSON parser refuses, so that such a message
// is answered instead of dropped.
//
// A peer writes what its own JSON allows: JavaScript writes a lone surrogate as "\ud800",
// Python's json.dumps writes NaN and Infinity, any of them nests as deep as the model asked.
// JSONValue and PeerJSON refuse all of these (the phone cannot show them as the peer will
// run them), and a request refused so would never be answered: the peer would wait. RawJSON
// walks the text without reading the values around what it looks for (strings skipped by
// their quotes, containers by their brackets, bare words up to the next delimiter, without
// recursion, so any depth is walked), finds the members that route the message (its id, its
// method, a session), and names what made the text unreadable.
//
// Nothing here throws; every read is linear in the text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

namespace RawJSON {

// The raw text of the member at `path` (keys of nested objects, from the top), the last one
// written when a key comes twice (as JavaScript and Python read it); nothing when the text is
// no object there or the member is missing.
std::optional<std::string_view> member(std::string_view text, std::initializer_list<std::string_view> path);
// That member as a text, when it is a well-formed JSON string.
std::optional<std::string> text(std::string_view text, std::initializer_list<std::string_view> path);
// The raw text of each element of the array `text`; nothing when it is no array or breaks off.
std::optional<std::vector<std::string_view>> elements(std::string_view text);

// What in `text` JSON as we read it cannot hold, as a note says it: "单独的代理项 \ud800",
// "JSON 没有的数 NaN", "嵌套超过 512 层", or "不是 JSON" for anything else.
std::string whyUnreadable(std::string_view text, std::size_t maxDepth);

}  // namespace RawJSON

// Why a request of `peer` ("Claude Code", ...) whose text cannot be read is declined, for
// protocol::shown::declinedNote: "<peer> 发来的请求 Mobrel 读不了（<why>），没法让你看清批准会做什么".
std::string unreadableRequestReason(std::string_view peer, std::string_view why);

}  // namespace mobrel::kit
