/*
 * Turns the bytes of an update manifest into one of three answers: a newer release, a release that
 * is not newer, or nothing published. check() parses the JSON, release() validates the fields one
 * after another, and isNewer() compares the survivor with the running version and build. Pattern
 * checks go through captures(), which takes its compiled expressions from a process-wide cache
 * behind a mutex; the other functions keep no state. Bytes that are not a JSON object throw, while
 * an object whose release fails a check counts as not published.
 */
#include "MobrelAgentCore/relay/update_check.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/json.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace mobrel::core {
namespace json = boost::json;

namespace {

// std::regex matches recursively, so a hostile manifest with a huge field could exhaust the
// stack; no valid field comes near this.
constexpr std::size_t kMaximumMatchedLength = 4096;

// The lock is held while compiling, so two threads asking for the same new pattern compile it
// once. Entries are never evicted, so callers should pass a fixed set of patterns, not text built
// at run time. The shared pointer lets the caller match after the lock is released.
std::shared_ptr<const std::regex> compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const std::regex>, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto found = cache.find(pattern); found != cache.end()) return found->second;
  std::shared_ptr<const std::regex> regex;
  try {
    regex = std::make_shared<const std::regex>(pattern.begin(), pattern.end(), std::regex::ECMAScript);
  } catch (const std::regex_error&) {
  }
  // A pattern that did not compile is stored as null, so later calls get the null at once instead
  // of compiling and throwing again.
  cache.emplace(std::string(pattern), regex);
  return regex;
}

// A decimal integer with an optional sign; nullopt for anything else (overflow included).
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Stops a lone sign, a second sign as in "+-5", and leading spaces.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end check refuses trailing characters: "12a" parses as 12 but leaves end at the "a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not. That magnitude has no positive int64 form, so INT64_MIN is returned
  // directly instead of by negation.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (magnitude > limit) return std::nullopt;
  if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The pointer refers into `manifest` and lasts only as long as that object is left unchanged.
// Trimming decides only whether the text is blank; the string itself comes back untrimmed.
const json::string* nonBlankString(const json::object& manifest, std::string_view key) {
  const auto* value = manifest.if_contains(key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& text = value->get_string();
  if (protocol::unicode::trimmed(std::string_view(text.data(), text.size())).empty()) return nullptr;
  return &text;
}

}  // namespace

AppUpdateError::AppUpdateError(Kind kind) : std::runtime_error("the update manifest is malformed"), kind_(kind) {}

namespace AppUpdate {

// This searches rather than matching the whole text, so a pattern must carry its own ^ and $ to
// cover the full field.
std::optional<std::vector<std::string>> captures(std::string_view pattern, std::string_view text) {
  if (text.size() > kMaximumMatchedLength) return std::nullopt;
  const auto regex = compiled(pattern);
  if (!regex) return std::nullopt;
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, *regex)) return std::nullopt;
  std::vector<std::string> groups;
  for (std::size_t i = 1; i < match.size(); ++i) {
    // Groups that took no part are skipped, so a later group moves down an index. Callers that
    // index the result rely on patterns whose capturing groups all take part in a match.
    if (match[i].matched) groups.emplace_back(match[i].first, match[i].second);
  }
  return groups;
}

std::vector<std::int64_t> versionComponents(std::string_view version) {
  std::vector<std::int64_t> components;
  std::size_t start = 0;
  // With <= a trailing dot is still handled: for "1." start becomes 2, the size, and the last
  // piece is empty and dropped. "1..x.3" gives 1, 0, 3.
  while (start <= version.size()) {
    const auto dot = version.find('.', start);
    const auto piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) components.push_back(decimalInteger(piece).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components;
}

bool isValidPublishedAt(std::string_view text) {
  const auto groups = captures(timePattern, text);
  // Fractional seconds sit in a non-capturing group, so a valid time gives six groups with or
  // without them.
  if (!groups || groups->size() != 6) return false;
  std::int64_t n[6];
  for (int i = 0; i < 6; ++i) {
    const auto value = decimalInteger((*groups)[i]);
    if (!value) return false;
    n[i] = *value;
  }
  // A date that the Gregorian calendar in GMT can build and split back into the same numbers
  // (year 0 does not exist there: it would come back as 1 BC).
  using namespace std::chrono;
  if (n[0] < 1) return false;
  const year_month_day date{year(static_cast<int>(n[0])), month(static_cast<unsigned>(n[1])),
                            day(static_cast<unsigned>(n[2]))};
  // The pattern limits only the digit count, so month 13 or day 00 gets this far. 2023-02-29 fails
  // here and 2024-02-29 passes.
  if (!date.ok()) return false;
  return n[3] <= 23 && n[4] <= 59 && n[5] <= 59;
}

std::optional<AppRelease> release(const json::object& manifest) {
  const auto* available = manifest.if_contains("available");
  // Only the JSON literal true counts; the string "true" or the number 1 means no release.
  if (available == nullptr || !available->is_bool() || !available->get_bool()) return std::nullopt;

  const json::string* fields[6];
  constexpr std::string_view keys[6] = {"version", "build", "fileName", "size", "sha256", "publishedAt"};
  for (int i = 0; i < 6; ++i) {
    fields[i] = nonBlankString(manifest, keys[i]);
    if (fields[i] == nullptr) return std::nullopt;
  }
  AppRelease release{std::string(*fields[0]), std::string(*fields[1]), std::string(*fields[2]),
                     std::string(*fields[3]), std::string(*fields[4]), std::string(*fields[5])};

  const auto name = captures(fileNamePattern, release.fileName);
  // The file name has to repeat the other two fields: version "1.2.0" with build "45" needs a name
  // containing "1.2.0-45".
  if (!name || name->size() != 2 || (*name)[0] != release.version || (*name)[1] != release.build) return std::nullopt;

  const auto size = captures(sizePattern, release.size);
  if (!size || size->empty()) return std::nullopt;
  double amount = 0;
  const auto& number = (*size)[0];
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), amount);
  // The unit plays no part; this only refuses a zero amount, such as "0.00 MB", which the pattern
  // lets through.
  if (ec != std::errc() || end != number.data() + number.size() || !(amount > 0)) return std::nullopt;

  if (!captures(digestPattern, release.sha256)) return std::nullopt;
  if (!isValidPublishedAt(release.publishedAt)) return std::nullopt;
  return release;
}

// Versions compare number by number, so 1.10 is newer than 1.9. The shorter one is padded with
// zeros, which makes 1.2 equal to 1.2.0 and leaves the decision to the build.
bool isNewer(const AppRelease& release, std::string_view runningVersion, std::string_view runningBuild) {
  const auto published = versionComponents(release.version);
  const auto running = versionComponents(runningVersion);
  const std::size_t count = std::max(published.size(), running.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t a = i < published.size() ? published[i] : 0;
    const std::int64_t b = i < running.size() ? running[i] : 0;
    if (a != b) return a > b;
  }
  const auto publishedBuild = decimalInteger(release.build);
  const auto runningBuildNumber = decimalInteger(runningBuild);
  // With equal versions, a build that is not an integer on either side means "not newer", so no
  // update is offered on a guess.
  if (!publishedBuild || !runningBuildNumber) return false;
  return *publishedBuild > *runningBuildNumber;
}

UpdateCheckResult check(std::string_view manifest, std::string_view runningVersion, std::string_view runningBuild) {
  json::value root;
  try {
    root = protocol::ProtocolJSON::parse(manifest);
  } catch (const protocol::DecodingError&) {
    throw AppUpdateError();
  }
  if (!root.is_object()) throw AppUpdateError();
  const auto& object = root.get_object();
  if (auto published = release(object)) {
    if (isNewer(*published, runningVersion, runningBuild)) return UpdateCheckResult::available(std::move(*published));
    return UpdateCheckResult::upToDate(std::move(*published));
  }
  std::optional<std::string> message;
  // Reached also when a release was announced but failed validation, so the message may accompany
  // a manifest that says "available": true.
  if (const auto* value = object.if_contains("message"); value != nullptr && value->is_string()) {
    auto text = protocol::unicode::trimmed(std::string_view(value->get_string().data(), value->get_string().size()));
    if (!text.empty()) message = std::move(text);
  }
  return UpdateCheckResult::notPublished(std::move(message));
}

boost::urls::url downloadURL(const AppRelease& release, boost::urls::url_view base) {
  boost::urls::url url(base);
  auto segments = url.segments();
  // "https://site/base/" ends in an empty segment; the components go in its place.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back("downloads");
  segments.push_back(release.fileName);
  return url;
}

}  // namespace AppUpdate

}  // namespace mobrel::core
