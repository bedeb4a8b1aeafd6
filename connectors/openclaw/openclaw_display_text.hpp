// How the OpenClaw gateway writes the texts of an exec approval request for display, and what
// that writing leaves unknowable.
//
// The gateway passes the request's `command`, `cwd`, `host` and `resolvedPath` through its
// display sanitizer before sending them: every control, format, surrogate and separator
// character (Cc, Cf, Cs, Zl, Zp) and a list of spaces and fillers become `\u{HEX}` (upper-case
// hex, no leading zeros: a line feed is `\u{A}`, a lone surrogate `\u{D800}`), a backslash of
// the text is left as it is, and what looks like a secret is masked ("***", "abcdef…3456").
// So `echo first\u{A}touch x` arrives the same whether the command held a line feed or the six
// characters `\u{A}`, and a masked text is not the one that runs. A node plan's members are
// sent as they run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mobrel::connectors::openclaw {

// Whether the gateway writes this scalar as its `\u{HEX}` escape.
bool openClawEscapes(char32_t scalar);

// `raw` as the gateway's display writes it (its escapes; secrets are not masked here).
std::string openClawDisplayText(std::string_view raw);

// Why `text`, written by the gateway's display, cannot be shown as what runs, or nothing: it
// holds an escape of the gateway's own form for a character it escapes (which the text may
// also hold literally), or the marks the gateway puts in place of a masked secret. `what`
// names the member ("命令").
std::optional<std::string> openClawNotationProblem(std::string_view what, std::string_view text);

}  // namespace mobrel::connectors::openclaw
