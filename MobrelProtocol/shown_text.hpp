// How the text of a question to the phone is shown: the one rule every connector's pending
// requests (and the host's own tool questions) go through, so that what the person reads
// is what the allow lets run.
//
// - What shows as nothing, as another space or rearranges the line never passes through:
//   controls, format characters and separators (general categories Cc, Cf, Zl, Zp: ESC, BS,
//   the bidirectional controls, zero-width characters, U+2028, U+2029, ...), every
//   default-ignorable code point (the Hangul fillers U+3164, U+115F, U+1160, U+FFA0, U+034F,
//   the variation selectors, ...), every space separator but U+0020 (U+00A0, U+3000, ...),
//   what has no glyph of its own (unassigned and private-use code points) and the symbols
//   drawn blank (U+2800 braille blank, U+303F, U+1D159, U+FFFC).
//   Each shows as `\u{HEX}` (upper-case hex, no leading zeros, so ESC is `\u{1B}`).
//   Whatever reads as a backslash (itself, "＼", "∖", "⧵", ...: its compatibility form's
//   confusable skeleton) followed by what reads as "u{" shows escaped (`\u{5C}`, `\u{FF3C}`),
//   so every `\u{` the phone shows is an escape and the text can be read back exactly.
// - In a block (a part that keeps its line breaks), more than two blank or nearly blank lines
//   in a row (lines of nothing but white space, combining marks and what shows as nothing)
//   show as escapes from the run's first line feed to its last, a stretch of one character as
//   one escape with its count: 1,500 line feeds are `\u{A×1500}`.
// - Bulk text and summaries, where nothing decides, show a well-formed emoji sequence (an
//   emoji with VS16, a keycap, a ZWJ sequence of emoji, a recommended tag flag) as itself,
//   its selectors and joiners raw: "⚠️", "1️⃣", "👩‍💻". Lines and blocks escape them.
// - A line or block of a detail (what decides an allow) shows every character holding
//   right-to-left text (bidirectional class R, AL or AN) escaped, so the line shows in the
//   order it runs: `cat א>ב` is `cat \u{5D0}>\u{5D1}`, never `cat ב<א`. Bulk text keeps it.
// - One character shows at most 10 of its scalars that are not ASCII (a letter and nine
//   marks, a syllable of jamo); the rest of them show escaped, so a character cannot carry
//   kilobytes and every count below counts what is shown.
// - Only the rule writes the cut mark: an opening bracket of the text (general category Ps,
//   or what reads as "(": "（", "❨", "﹙", "⁽", ...) that is followed by "共" (spaces and line
//   breaks between them allowed) shows escaped (`\u{FF08}`, `\u{28}`, `\u{2768}`), so the
//   text's own "…（共 12 字，只显示前 11 字）" reads "…\u{FF08}共 12 字，只显示前 11 字）".
// - A summary is one line: runs of ASCII white space (U+0009 to U+000D, U+0020) become one
//   space; other spaces are escaped, as in a detail, so the two read alike. A detail keeps its
//   line breaks (LF) as line breaks; a tab and a CR are escaped like the rest.
// - A text longer than its limit is cut at a character boundary (never inside an escape) and
//   ends with the mark "…（共 N 字，只显示前 M 字）": N characters in all, the first M shown,
//   both counted in user-perceived characters of the shown (escaped) text.
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol::shown {

inline constexpr std::size_t summaryLimit = 200;
inline constexpr std::size_t detailLimit = 4000;

// The text escaped, not cut; `keepLineBreaks` leaves LF as it is (a detail's lines).
std::string escaped(std::string_view text, bool keepLineBreaks);

// A name a note gives (a key, a path of keys) escaped as `escaped` does, and, when it is not
// in its composed form (NFC), every scalar composition may change: names that are one to a
// canonical comparison ("K" and U+212A KELVIN SIGN) read apart, "\u{212A}".
std::string escapedName(std::string_view text);

// The mark that ends a cut text.
std::string cutMark(std::size_t total, std::size_t shown);

// The summary of a question: one line, escaped, cut at `limit` characters with the mark.
std::string summary(std::string_view text, std::size_t limit = summaryLimit);

// The detail of a question, made of parts: a `line` is one line whatever it holds (its own
// line breaks are escaped: a folder, a search path), a `block` may span lines (a command).
// Lines and blocks are what decides what an allow does, and are shown whole or not at all;
// a `bulk` part (a diff's body, a file's content, a description) is the only text a cut
// may shorten, so bulk parts come after every line and block. Parts are joined by line breaks.
class Detail {
 public:
  Detail& line(std::string_view text);
  Detail& block(std::string_view text);
  Detail& bulk(std::string_view text);
  // A line put before every part made so far: who asks (a sub-agent of the task's agent),
  // known only once the question itself has been read.
  Detail& leadingLine(std::string_view text);
  // Characters of the shown text, uncut.
  std::size_t length() const;
  bool fits(std::size_t limit = detailLimit) const { return length() <= limit; }
  // Whether every line and block shows whole within `limit`: a question whose deciding
  // parts do not is declined, never asked half-seen.
  bool decidingFits(std::size_t limit = detailLimit) const { return decidingLength() <= limit; }
  // Characters of the lines and blocks, with the line breaks between them.
  std::size_t decidingLength() const;
  // The shown text, cut at `limit` with the mark; absent when every part is blank (ASCII
  // white space and line breaks only).
  std::optional<std::string> text(std::size_t limit = detailLimit) const;

 private:
  Detail& add(std::string_view text, bool keepLineBreaks, bool isBulk);
  // The parts joined as shown; `decidingEnd` gets the byte offset that ends the deciding parts.
  std::string joined(std::size_t* decidingEnd = nullptr) const;
  std::vector<std::string> parts_;  // escaped
  std::size_t decidingParts_ = 0;   // the first parts, before any bulk one
  bool blank_ = true;
};

// The task's note on a question declined because `what` (its deciding parts, "命令和目录")
// does not show whole: "Mobrel 拒绝了这次请求：<what>共 N 字，手机上最多能完整显示 M 字，没法让你
// 看全再批准".
std::string declinedNote(std::string_view what, const Detail& detail, std::size_t limit);
// The task's note on a question declined because the request does not say (or says in a way
// the phone cannot show) what its allow would do: "Mobrel 拒绝了这次请求：<why>".
std::string declinedNote(std::string_view why);

// A detail of one block (absent when blank).
std::optional<std::string> detail(std::string_view text, std::size_t limit = detailLimit);

// The pending request of a question, its summary made by the rule; `detail` comes from
// `Detail::text` (or `detail` above).
PendingRequest pendingRequest(std::string id, PendingRequest::Kind kind, std::string_view summaryText,
                              std::optional<std::string> detail);

// The task store's check of every record it keeps: a summary or detail that did not come
// from the rule (it shows raw a character the rule escapes, or is longer than any text of
// the rule) is shaped here. Text that came from the rule is left as it is.
void ensureShown(PendingRequest& request);

}  // namespace mobrel::protocol::shown
