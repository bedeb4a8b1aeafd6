/*
 * Turns agent text into file references in two steps. Three regular-expression passes gather
 * path-like texts, sharing a list of consumed ranges so that a link or a plain code span is not
 * searched again, and normalise decides which texts stay. The later step resolves the working
 * directory once, then turns each candidate into a real path and tests that path rather than the
 * spelling in the message, so links and ".." are judged by where they end up.
 */
#include "MobrelConnectorKit/agents/transcript_file_refs.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelConnectorKit/agents/media_type.hpp"
#include "MobrelConnectorKit/runtime/text_case.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

namespace mobrel::kit::TranscriptFileRefs {
namespace {

// The patterns, exactly as the regular-expression engine receives them.
constexpr std::string_view kLinkPattern =
    R"re(\]\(\s*(?:<([^<>\n]+)>|([^\s()<>]+))(?:\s+(?:"[^"\n]*"|'[^'\n]*'))?\s*\))re";
constexpr std::string_view kCodePattern = R"re(`([^`\n]+)`)re";
// Leaves out CJK scripts and full-width punctuation as well as white space, quotes and brackets,
// because such text can run into a path without a space: "见out/a.png。" yields "out/a.png". A name
// that itself holds Han characters is therefore found whole only in a link or a code span.
constexpr std::string_view kBarePattern =
    R"re([^\s"'`<>()\[\]{}|,;*“”‘’…\u3000-\u303F\uFF00-\uFFEF\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}]+)re";
// Anchored at the start: "mailto:a.pdf" has a scheme, "dir/a:b.pdf" has none because the "/" comes
// before the colon.
constexpr std::string_view kSchemePattern = R"re(^[A-Za-z][A-Za-z0-9+.\-]*:)re";

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Compiled once per process and shared; matchers are made per call.
struct Patterns {
  std::unique_ptr<icu::RegexPattern> link, code, bare, scheme;
};

std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(toUnicode(pattern), 0, parseError, status));
  if (U_FAILURE(status)) compiled.reset();  // fixed texts: cannot happen, and then nothing matches
  return compiled;
}

// The local static is initialised once even when threads race for it. A compiled ICU pattern may
// be shared between threads, a matcher may not.
const Patterns& patterns() {
  static const Patterns compiled{compile(kLinkPattern), compile(kCodePattern), compile(kBarePattern),
                                 compile(kSchemePattern)};
  return compiled;
}

// The matcher refers to `text` without copying it, so the caller must keep that string alive and
// unchanged while matching. Null means that the pattern or the matcher could not be made; callers
// take it as no match.
std::unique_ptr<icu::RegexMatcher> matcherFor(const std::unique_ptr<icu::RegexPattern>& pattern,
                                              const icu::UnicodeString& text) {
  if (!pattern) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) return nullptr;
  return matcher;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Line feed, vertical tab, form feed, carriage return, next line, and the Unicode line and
// paragraph separators.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool containsWhiteSpace(std::string_view text) {
  return !protocol::unicode::allScalars(text, [](char32_t c) { return !protocol::unicode::isWhiteSpace(c); });
}

bool matchesScheme(std::string_view text) {
  const icu::UnicodeString u = toUnicode(text);
  auto matcher = matcherFor(patterns().scheme, u);
  if (!matcher) return false;
  UErrorCode status = U_ZERO_ERROR;
  return matcher->find(status) && U_SUCCESS(status);
}

// The last path component ("/a/b/" gives "b").
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" by now and is returned as it is, not as an empty
  // name.
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file name ("" when it has no "."), and whether something precedes it.
std::string_view extensionOf(std::string_view name, bool* hasStem = nullptr) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    if (hasStem) *hasStem = !name.empty();
    return {};
  }
  // ".png" has its dot at index 0 and so no stem; normalise refuses it although "png" is
  // previewable.
  if (hasStem) *hasStem = dot > 0;
  return name.substr(dot + 1);
}

bool isPreviewable(std::string_view extension) {
  const std::string lower = lowercased(extension);
  const auto& list = previewableExtensions();
  return std::find(list.begin(), list.end(), lower) != list.end();
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a "." followed by a previewable extension (ASCII letters in any case) occurs in
// `text`. Every candidate ends in one (normalise), and no other character lowercases to the
// ASCII letters of those extensions, so a text without one has no candidates and the
// regular expressions need not run over it.
bool mentionsPreviewableExtension(std::string_view text) {
  // A cheap filter that may say yes too often: ".pngx" passes here and is refused later by
  // normalise.
  const auto& list = previewableExtensions();
  for (auto dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    const std::string_view after = text.substr(dot + 1);
    for (const auto& extension : list) {
      // std::equal takes no end for its second range, so a shorter rest must be skipped before the
      // comparison.
      if (after.size() < extension.size()) continue;
      if (std::equal(extension.begin(), extension.end(), after.begin(),
                     [](char e, char c) { return e == asciiLower(c); }))
        return true;
    }
  }
  return false;
}

// Gives the text without surrounding spaces and tabs, its case kept, when it could name a
// previewable file. "docs/Plan.PDF" stays as written; "docs/plan.txt", ".png" and "mailto:a.pdf"
// give nullopt.
std::optional<std::string> normalise(std::string_view raw) {
  const std::string_view text = trimSpacesAndTabs(raw);
  if (text.empty() || !protocol::unicode::hasAtMostCharacters(text, maxCandidateLength)) return std::nullopt;
  if (!protocol::unicode::allScalars(text, [](char32_t c) { return !isLineBreak(c); })) return std::nullopt;
  // The scheme pattern looks only at the start; the search for "://" also catches an address in
  // the middle of a code span.
  if (text.find("://") != std::string_view::npos || matchesScheme(text)) return std::nullopt;
  bool hasStem = false;
  const std::string_view extension = extensionOf(lastComponent(text), &hasStem);
  if (!hasStem || !isPreviewable(extension)) return std::nullopt;
  return std::string(text);
}

// Half-open offsets in UTF-16 units, as ICU reports them. Ranges that merely touch, such as 0 to 5
// and 5 to 9, do not overlap.
struct Range {
  int32_t start, end;
  bool overlaps(const Range& o) const { return start < o.end && o.start < end; }
};

bool overlapsAny(const Range& r, const std::vector<Range>& consumed) {
  return std::any_of(consumed.begin(), consumed.end(), [&](const Range& c) { return r.overlaps(c); });
}

struct Found {
  int32_t start;
  std::string text;
};

// An empty result means that the home folder is unknown: resolve then refuses "~/" paths, and
// isSpecificDirectory skips its home test.
std::string homePath() {
  try {
    return platform::homeDirectory().string();
  } catch (const std::exception&) {
    return {};
  }
}

// Fails for a path that does not exist, so a result also shows that the file or folder was there
// at the time of the call.
std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// The closing slash keeps "/work/app2/a.png" from counting as inside "/work/app".
std::string prefixOf(std::string_view directory) {
  return directory == "/" ? std::string("/") : std::string(directory) + "/";
}

}  // namespace

const std::vector<std::string>& previewableExtensions() {
  // Entries must be lower-case ASCII. Both the filter and isPreviewable lower only the text they
  // compare, so an upper-case entry would never match.
  static const std::vector<std::string> list{"png", "jpg", "jpeg", "gif", "webp", "heic", "mp4", "mov", "m4v", "pdf"};
  return list;
}

const std::vector<std::string>& fixedRoots() {
  // An entry bars its ancestors too: "/System/Volumes" is refused because "/System/Volumes/Data"
  // is listed. Folders below an entry stay allowed unless they are barred themselves.
  static const std::vector<std::string> roots{
      "/", "/Users", "/System", "/System/Volumes/Data", "/System/Volumes/Data/Users", "/Volumes", "/private",
      "/private/var", "/private/tmp", "/tmp", "/var", "/Library", "/Applications", "/opt", "/usr",
      // Linux system folders.
      "/home", "/root", "/etc", "/proc", "/sys", "/dev", "/run", "/srv", "/mnt", "/media", "/boot", "/snap"};
  return roots;
}

std::vector<std::string> candidates(std::string_view text) {
  if (!mentionsPreviewableExtension(text)) return {};
  const icu::UnicodeString u = toUnicode(text);
  std::vector<Range> consumed;
  std::vector<Found> found;
  UErrorCode status = U_ZERO_ERROR;

  if (auto m = matcherFor(patterns().link, u)) {
    while (m->find(status) && U_SUCCESS(status)) {
      const Range range{m->start(status), m->end(status)};
      // Consumed even when the target is refused. Otherwise the bare pass would pick "b.png" out
      // of the title in ](a.txt "b.png").
      consumed.push_back(range);
      // Group 1 is the form in angle brackets, which may hold spaces, and group 2 the plain one.
      // ICU gives -1 as the start of a group that took no part.
      const int group = m->start(1, status) >= 0 ? 1 : 2;
      if (m->start(group, status) < 0) continue;
      if (auto accepted = normalise(toUTF8(m->group(group, status)))) found.push_back({range.start, std::move(*accepted)});
    }
  }
  // ICU calls do nothing once the status holds an error, so each pass starts with a fresh one.
  status = U_ZERO_ERROR;
  if (auto m = matcherFor(patterns().code, u)) {
    while (m->find(status) && U_SUCCESS(status)) {
      const Range range{m->start(status), m->end(status)};
      if (overlapsAny(range, consumed)) continue;
      // A refused span is not consumed. `cp a.png out` fails because its extension reads "png
      // out", and the bare pass then still finds "a.png".
      if (auto accepted = normalise(toUTF8(m->group(1, status)))) {
        // A span with a space in it may be prose around a path: leave its words to the
        // bare pass as well.
        if (!containsWhiteSpace(*accepted)) consumed.push_back(range);
        found.push_back({range.start, std::move(*accepted)});
      }
    }
  }
  status = U_ZERO_ERROR;
  if (auto m = matcherFor(patterns().bare, u)) {
    while (m->find(status) && U_SUCCESS(status)) {
      const Range range{m->start(status), m->end(status)};
      if (overlapsAny(range, consumed)) continue;
      std::string run = toUTF8(m->group(status));
      // Drops punctuation that ends a sentence: "out/a.png." becomes "out/a.png".
      while (!run.empty() && (run.back() == '.' || run.back() == ':' || run.back() == '!' || run.back() == '?')) {
        run.pop_back();
      }
      if (auto accepted = normalise(run)) found.push_back({range.start, std::move(*accepted)});
    }
  }

  // The passes ran one after the other; sorting by start restores the order of the text before the
  // limit cuts the list.
  kit::stableSort(found, [](const Found& a, const Found& b) { return a.start < b.start; });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& f : found) {
    // Counts accepted texts, so repeats do not use up the limit.
    if (out.size() == maxCandidates) break;
    if (seen.insert(f.text).second) out.push_back(std::move(f.text));
  }
  return out;
}

// resolveDirectory compares real paths, so a home folder reached through a link must be resolved
// as well or it would not be recognised.
std::string realHomeDirectory() {
  const std::string home = homePath();
  if (home.empty()) return home;
  return realPath(home).value_or(home);
}

// Compares text only, so both paths must be real ones without a closing slash. With the home
// "/Users/me", the paths "/Users/me" and "/Users" are refused and "/Users/me/app" passes.
bool isSpecificDirectory(std::string_view path, std::string_view home) {
  if (!path.starts_with("/") || path == "/") return false;
  const std::string asAncestor = std::string(path) + "/";
  auto coveredBy = [&](std::string_view broad) {
    return path == broad || (broad.size() > asAncestor.size() && broad.starts_with(asAncestor));
  };
  if (!home.empty() && coveredBy(home)) return false;
  const auto& roots = fixedRoots();
  return std::none_of(roots.begin(), roots.end(), [&](const std::string& root) { return coveredBy(root); });
}

std::optional<std::string> resolveDirectory(std::string_view path) {
  const std::string trimmed = protocol::unicode::trimmed(path);
  // A NUL byte would end the C string early, and a different path from the one given would be
  // tested.
  if (!trimmed.starts_with("/") || trimmed.find('\0') != std::string::npos) return std::nullopt;
  auto real = realPath(trimmed);
  // Tested after resolving, so a link that points to the home folder is refused like the folder
  // itself.
  if (!real || !isSpecificDirectory(*real, realHomeDirectory())) return std::nullopt;
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return real;
}

std::optional<std::string> resolve(std::string_view candidate, std::string_view directory) {
  const std::string trimmed = protocol::unicode::trimmed(candidate);
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) return std::nullopt;
  std::string path;
  if (trimmed.starts_with("~/")) {
    const std::string home = homePath();
    if (home.empty()) return std::nullopt;
    // Only the "~" is dropped: "~/a.png" keeps its slash behind the home path. Forms such as
    // "~name/a.png" are refused below.
    path = home + trimmed.substr(1);
  } else if (trimmed.starts_with("~")) {
    return std::nullopt;
  } else if (!trimmed.starts_with("/")) {
    std::string_view base = directory;
    if (base.ends_with("/")) base.remove_suffix(1);
    path = std::string(base) + "/" + trimmed;
  } else {
    path = trimmed;
  }
  auto real = realPath(path);
  if (!real) return std::nullopt;
  const std::string prefix = prefixOf(directory);
  if (!real->starts_with(prefix) || real->size() <= prefix.size()) return std::nullopt;
  const std::string_view below = std::string_view(*real).substr(prefix.size());
  std::size_t pos = 0;
  // Walks the components below the directory: in "a/.git/x.png" the second one starts at index 2
  // with a dot, so the file is refused. `end > pos` also keeps the index in range when `pos`
  // equals the size.
  while (pos <= below.size()) {
    auto end = below.find('/', pos);
    if (end == std::string_view::npos) end = below.size();
    if (end > pos && below[pos] == '.') return std::nullopt;
    pos = end + 1;
  }
  // The real name counts: a link "a.png" that leads to "notes.txt" is refused here.
  if (!isPreviewable(extensionOf(lastComponent(*real)))) return std::nullopt;
  if (!regularFileSize(*real)) return std::nullopt;
  return real;
}

std::optional<std::string> resolveCandidate(std::string_view candidate, std::string_view workingDirectory) {
  auto directory = resolveDirectory(workingDirectory);
  if (!directory) return std::nullopt;
  return resolve(candidate, *directory);
}

std::optional<std::int64_t> regularFileSize(std::string_view path) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::vector<protocol::MessageFileRef> fileRefs(const std::vector<std::string>& candidates,
                                               std::string_view workingDirectory) {
  std::vector<protocol::MessageFileRef> out;
  // Without candidates the disk is not touched at all.
  if (candidates.empty()) return out;
  const auto directory = resolveDirectory(workingDirectory);
  if (!directory) return out;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (out.size() >= maxFileRefs) break;
    auto real = resolve(candidate, *directory);
    if (!real || seen.count(*real)) continue;
    // Asked again because the file can vanish between resolve and this call; it is then left out
    // and takes no place in the limit.
    const auto size = regularFileSize(*real);
    if (!size) continue;
    seen.insert(*real);
    protocol::MessageFileRef ref;
    // Name and type come from the real file, so a link "latest.png" to "run7.png" is shown as
    // "run7.png". The path is moved out last because the name is read from it.
    ref.name = std::string(lastComponent(*real));
    ref.contentType = MediaType::mimeType(extensionOf(ref.name));
    ref.size = *size;
    ref.path = std::move(*real);
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace mobrel::kit::TranscriptFileRefs
