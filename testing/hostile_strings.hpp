// One table of hostile strings for every connector's real-peer test: each row is sent by the
// fake model as a command or as a tool's argument through the real agent, and the test checks
// that the request is declined, or that what the phone's deciding lines say, read back through
// the rule, is what the tool or the shell received (recorded by the tool itself).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::testing::hostile {

// Text as code points: a lone surrogate stays one (it is what a JavaScript or Python peer can
// hold), a byte that is no character stays apart from every character.
using CodePoints = std::u32string;

struct Row {
  std::string name;
  // The text, in UTF-8; a lone surrogate in its generalised form (ED A0 80 for U+D800), which
  // `jsonLiteral` writes as the `\ud800` a JavaScript agent writes.
  std::string text;
  // Holds a NUL: sent only where the peer carries one (a tool's JSON argument, not an argv).
  bool nul = false;
  // Holds a lone surrogate: what the peer does with it is its own (it may refuse the call).
  bool loneSurrogate = false;
  // Not a value but two keys our JSON value merges (K and the Kelvin sign): sent as the
  // members of a tool's arguments; always declined.
  bool mergedKeys = false;
  // Longer than some connectors show whole (2,000 characters): shown whole or declined.
  bool longLine = false;
};

// Every row. For `mergedKeys`, `text` is the first key; `secondKey` the one that merges with it.
const std::vector<Row>& rows();
inline constexpr std::string_view secondKey = "\u212Aey";
inline constexpr std::string_view firstKey = "Key";

// The rule's inverse: `\u{HEX}` is that code point, `\u{HEX×N}` N of them, anything else is
// itself. nullopt for a `\u{` that is no escape of the rule (the rule never writes one).
std::optional<CodePoints> readBack(std::string_view shown);
// UTF-8 text (generalised: surrogates encoded as themselves) as code points.
CodePoints codePoints(std::string_view bytes);
// The code points as UTF-8 (generalised: a lone surrogate as itself).
std::string utf8(const CodePoints& text);
// For failure messages: ASCII, everything else as `\u{HEX}`.
std::string describe(const CodePoints& text);
// A name for the row's test case: its index and its words, letters and digits only.
std::string rowTestName(std::size_t index);

// A JSON string literal (with its quotes) of the text: `"`, `\` and controls escaped, a lone
// surrogate as `\ud800`, the rest raw UTF-8.
std::string jsonLiteral(std::string_view text);
// The members of a JSON object whose values are all strings, keys and values as code points
// (a key written twice kept twice, lone surrogates kept); nullopt for any other text.
using Members = std::vector<std::pair<CodePoints, CodePoints>>;
std::optional<Members> stringMembers(std::string_view objectText);
// The text member `key` of a JSON object, whatever its other members hold; nullopt when the
// text is no object or has no such text member.
std::optional<CodePoints> stringMember(std::string_view objectText, std::string_view key);
// Every string of a JSON text (keys too), in order, as code points; empty for a text that is
// not JSON.
std::vector<CodePoints> stringsIn(std::string_view jsonText);
// The arguments a tool gets for the row: `{"text": <row>}`, or the two merging keys.
std::string argumentsJSON(const Row& row);

// A shell script that hands the row to `cat` through a here-document, which writes it to `out`:
// the file is what the tool received.
std::string heredocScript(const Row& row, const std::filesystem::path& out);
// The here-document's body of a script as `heredocScript` writes it; nullopt when the text is
// not one.
std::optional<CodePoints> heredocBody(const CodePoints& script);

// The words a POSIX shell reads in a command line (quotes and backslashes taken away); nullopt
// when it holds anything the shell would expand or treat as an operator outside quotes.
std::optional<std::vector<CodePoints>> shellWords(const CodePoints& line);
// The here-document's body of a shown command: the script itself, or the last word of the
// command line that runs it (`/bin/bash -lc "<script>"`).
std::optional<CodePoints> heredocBodyOfCommand(const CodePoints& shown);

// The deciding block of a detail that starts with `label` at a line's start, up to the next
// line that starts with one of `following` (or the detail's end).
std::optional<std::string> labelled(std::string_view detail, std::string_view label,
                                    const std::vector<std::string_view>& following);

// The file's bytes, nullopt when it does not exist.
std::optional<std::string> fileBytes(const std::filesystem::path& file);

}  // namespace mobrel::testing::hostile
