/*
 * Turns JSON values into deterministic text and text back into values, and reads typed members
 * with errors that name the place. Writing sorts object keys and replaces ill-formed UTF-8, so
 * equal trees give equal text; reading converts doubles anew from their digits so that they
 * survive the round trip. Readers form a chain of parent pointers into the tree, so the tree and
 * each outer reader must outlive the inner ones. For short-lived trees the arena helpers supply
 * memory from the stack first, and the thread-local `tEncodeArena` is how treeStorage finds that
 * arena while a record is being built.
 */
#include "MobrelProtocol/protocol_json.hpp"

#include "MobrelProtocol/json_parse_support.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace mobrel::protocol {

namespace json = boost::json;

// The base is initialized before the members, so the message is put together while both parameters
// still hold their text; moving them earlier would empty it. With an empty path the message is the
// description alone.
EncodingError::EncodingError(std::string path, std::string description)
    : std::runtime_error(path.empty() ? description : path + ": " + description),
      path_(std::move(path)),
      description_(std::move(description)) {}

DecodingError::DecodingError(std::string path, std::string description)
    : std::runtime_error(path.empty() ? description : path + ": " + description),
      path_(std::move(path)),
      description_(std::move(description)) {}

// ---------------------------------------------------------------------------------------
// Reader

void JSONReader::appendPath(std::string& out) const {
  // The root adds nothing; every other reader lets its parent write first, so the recursion yields
  // the outermost part first. Key `tasks`, index 2, key `id` give `tasks[2].id`.
  if (parent_ == nullptr) return;
  parent_->appendPath(out);
  if (isIndex_) {
    out += '[';
    out += std::to_string(index_);
    out += ']';
  } else {
    if (!out.empty()) out += '.';
    out.append(key_);
  }
}

std::string JSONReader::path() const {
  std::string out;
  appendPath(out);
  return out;
}

std::string JSONReader::pathTo(std::string_view key) const {
  std::string out = path();
  if (!out.empty()) out += '.';
  out.append(key);
  return out;
}

void JSONReader::fail(std::string_view description) const {
  throw DecodingError(path(), std::string(description));
}

void JSONReader::failAt(std::string_view key, std::string_view description) const {
  throw DecodingError(pathTo(key), std::string(description));
}

namespace {
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}
}  // namespace

// integer() and number() end in this call without a return value, so it must always throw.
void JSONReader::failType(std::string_view expected) const {
  fail("expected " + std::string(expected) + " but found " + std::string(kindName(*value_)));
}

const json::object& JSONReader::object() const {
  if (!value_->is_object()) failType("an object");
  return value_->get_object();
}

const json::array& JSONReader::array() const {
  if (!value_->is_array()) failType("an array");
  return value_->get_array();
}

std::string_view JSONReader::stringView() const {
  if (!value_->is_string()) failType("a string");
  const auto& s = value_->get_string();
  return {s.data(), s.size()};
}

std::string JSONReader::string() const { return std::string(stringView()); }

std::int64_t JSONReader::integer() const {
  if (value_->is_int64()) return value_->get_int64();
  if (value_->is_uint64()) {
    const auto u = value_->get_uint64();
    // An unsigned value that fits is accepted, since the same number can be held under either
    // kind; 9223372036854775808, one above INT64_MAX, is refused. A double such as 1.0 is refused
    // by type.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    fail("number does not fit a 64-bit signed integer");
  }
  failType("an integer");
}

std::uint64_t JSONReader::unsignedInteger() const {
  if (value_->is_uint64()) return value_->get_uint64();
  if (value_->is_int64()) {
    const auto i = value_->get_int64();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    fail("number does not fit a 64-bit unsigned integer");
  }
  failType("an unsigned integer");
}

double JSONReader::number() const {
  switch (value_->kind()) {
    case json::kind::double_: return value_->get_double();
    // Integers are accepted because JSON text such as `1` parses to one; above 2^53 the conversion
    // may round.
    case json::kind::int64: return static_cast<double>(value_->get_int64());
    case json::kind::uint64: return static_cast<double>(value_->get_uint64());
    default: failType("a number");
  }
}

bool JSONReader::boolean() const {
  if (!value_->is_bool()) failType("a boolean");
  return value_->get_bool();
}

std::vector<std::string> JSONReader::strings() const {
  const auto& items = array();
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(element(items[i], i).string());
  return out;
}

bool JSONReader::has(std::string_view key) const {
  const auto* found = object().if_contains(key);
  // Null counts as absent, in line with optionalMember; a value that is not an object still
  // throws.
  return found != nullptr && !found->is_null();
}

JSONReader JSONReader::member(std::string_view key) const {
  const auto& obj = object();
  const auto it = obj.find(key);
  // Missing and null are told apart only in the text; both throw at the member's own path. The
  // reader returned below keeps `this` as its parent, so it must not outlive this reader.
  if (it == obj.end()) failAt(key, "missing member \"" + std::string(key) + "\"");
  if (it->value().is_null()) failAt(key, "member \"" + std::string(key) + "\" is null");
  // The key text lives in the object, which outlives every reader of it.
  return JSONReader(it->value(), this, std::string_view(it->key().data(), it->key().size()));
}

std::optional<JSONReader> JSONReader::optionalMember(std::string_view key) const {
  const auto& obj = object();
  const auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return std::nullopt;
  return JSONReader(it->value(), this, std::string_view(it->key().data(), it->key().size()));
}

std::optional<std::string> JSONReader::optionalString(std::string_view key) const {
  // Only an absent or null member gives nullopt; one of the wrong type throws, here and in the
  // similar readers below.
  if (auto m = optionalMember(key)) return m->string();
  return std::nullopt;
}
std::optional<std::int64_t> JSONReader::optionalInteger(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->integer();
  return std::nullopt;
}
std::optional<std::uint64_t> JSONReader::optionalUnsignedInteger(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->unsignedInteger();
  return std::nullopt;
}
std::optional<double> JSONReader::optionalNumber(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->number();
  return std::nullopt;
}
std::optional<bool> JSONReader::optionalBoolean(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->boolean();
  return std::nullopt;
}
std::optional<std::vector<std::string>> JSONReader::optionalStrings(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->strings();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes left), or 0.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Copies in runs: `runStart` marks the first byte not yet written, and plain bytes only advance
// `i`. For `a"b` the quote flushes `a`, adds its escape and moves `runStart` to 2; the final flush
// writes `b`.
void writeString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t runStart = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > runStart) out.append(text.data() + runStart, end - runStart);
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8SequenceLength(p + i, n - i);
      if (len != 0) {
        i += len;
        continue;
      }
      // Only one byte is replaced before the scan resumes, so the cut-off sequence E2 82 becomes
      // two replacement characters.
      flush(i);
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no well-formed sequence
      ++i;
      runStart = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    runStart = i;
  }
  flush(n);
  out += '"';
}

void writeDouble(std::string& out, double d) {
  char buf[32];
  // Without a precision argument to_chars writes the shortest text that reads back to the same
  // double, which fits 32 bytes. The value must be finite: `inf` would come out as `inf.0`.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // Keep a fractional number fractional on the way back ("1.0", not "1").
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Thrown by the writer and caught in encodeTo; each enclosing object or array adds its segment on
// the way out, so no path is tracked while writing succeeds.
struct PathError {
  std::vector<std::string> segments;  // innermost first
  std::string description;
};

void writeValue(std::string& out, const json::value& v);

void writeObject(std::string& out, const json::object& obj) {
  const std::size_t n = obj.size();
  std::array<const json::key_value_pair*, 32> small{};
  std::vector<const json::key_value_pair*> large;
  const json::key_value_pair** items = small.data();
  if (n > small.size()) {
    large.resize(n);
    items = large.data();
  }
  std::size_t k = 0;
  bool sorted = true;
  for (const auto& kv : obj) {
    items[k] = &kv;
    // Keys of an object are unique, so this strict test never trips on sorted input and the sort
    // is skipped.
    if (k > 0 && !(items[k - 1]->key() < kv.key())) sorted = false;
    ++k;
  }
  if (!sorted) {
    std::sort(items, items + n, [](const json::key_value_pair* a, const json::key_value_pair* b) {
      return a->key() < b->key();
    });
  }
  out += '{';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    writeString(out, std::string_view(items[i]->key().data(), items[i]->key().size()));
    out += ':';
    try {
      writeValue(out, items[i]->value());
    } catch (PathError& e) {
      e.segments.emplace_back(items[i]->key());
      throw;
    }
  }
  out += '}';
}

void writeValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      (void)ec;
      out.append(buf, end);
      return;
    }
    case json::kind::uint64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      (void)ec;
      out.append(buf, end);
      return;
    }
    case json::kind::double_:
      // JSON has no spelling for NaN or infinity. The error starts with no segments; the enclosing
      // levels add them.
      if (!std::isfinite(v.get_double())) throw PathError{{}, "cannot encode a number that is not finite"};
      writeDouble(out, v.get_double());
      return;
    case json::kind::string: {
      const auto& s = v.get_string();
      writeString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case json::kind::array: {
      const auto& arr = v.get_array();
      out += '[';
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (i > 0) out += ',';
        try {
          writeValue(out, arr[i]);
        } catch (PathError& e) {
          // The bracket is part of the segment, and encodeTo looks for it to decide whether a dot
          // is needed.
          e.segments.push_back("[" + std::to_string(i) + "]");
          throw;
        }
      }
      out += ']';
      return;
    }
    case json::kind::object: writeObject(out, v.get_object()); return;
  }
}

}  // namespace

namespace ProtocolJSON {

void encodeTo(std::string& out, const json::value& value) {
  try {
    // Text is appended to `out`, so after a failure it still holds what was written before the bad
    // value.
    writeValue(out, value);
  } catch (PathError& e) {
    std::string path;
    // Reversing restores outermost first: `x`, `[2]`, `points` becomes `points[2].x`.
    for (auto it = e.segments.rbegin(); it != e.segments.rend(); ++it) {
      if (!path.empty() && (*it)[0] != '[') path += '.';
      path += *it;
    }
    throw EncodingError(std::move(path), std::move(e.description));
  }
}

std::string encode(const json::value& value) {
  std::string out;
  encodeTo(out, value);
  return out;
}

namespace detail {

bool NumberText::finishDouble(double& value, json::string_view last, boost::system::error_code& error) {
  // `last` is only the final piece of the number; earlier pieces are already in `number_`, and
  // converting the joined text gives the nearest double.
  number_.append(last.data(), last.size());
  double exact = 0;
  const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
  // Out of range keeps the parser's value: zero for a number too small, which writes back
  // as a number; infinity for one too large, which is refused below.
  if (ec == std::errc() && end == number_.data() + number_.size()) value = exact;
  if (!std::isfinite(value)) {
    constexpr std::size_t kShownDigits = 40;
    outOfRange_ = number_.size() > kShownDigits ? number_.substr(0, kShownDigits) + "..." : number_;
    error = json::error::exponent_overflow;
    return false;
  }
  number_.clear();
  return true;
}

void checkParsed(std::size_t used, std::size_t size, boost::system::error_code error, const NumberText& numbers) {
  // Bytes left over after a complete value, as in `{} x`, are an error.
  if (!error && used < size) error = json::error::extra_data;
  // Tested before `error`, since an out-of-range number sets that as well and would end up as the
  // general message.
  if (const auto& number = numbers.outOfRange()) {
    throw DecodingError("", "the data holds a number beyond the range of a double: " + *number);
  }
  if (error) throw DecodingError("", "the data is not valid JSON: " + error.message());
}

}  // namespace detail

namespace {

// Builds the tree as Boost.JSON's own parser does, except for numbers, which follow
// detail::NumberText: Boost's parser may round a long number to a neighbouring double, so that
// writing and reading it again changes it.
struct TreeBuilder : detail::ParserHandlerBase {
  // Finished values pile up here until their container closes: push_object and push_array take the
  // last `n` members or elements off and push the container in their place.
  json::value_stack stack;

  explicit TreeBuilder(json::storage_ptr storage) : stack(std::move(storage)) {}

  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    // Digits may have been gathered before the number proved to be an integer; left in place they
    // would be joined to the next double.
    numbers.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    numbers.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& error) {
    if (!numbers.finishDouble(d, s, error)) return false;
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
};

json::value parseInto(std::string_view text, json::storage_ptr storage, std::size_t maxDepth) {
  json::parse_options options;
  options.max_depth = maxDepth;
  json::basic_parser<TreeBuilder> parser(options, storage);
  // The stack must be reset before the first value is pushed; this also sets where the tree's
  // memory comes from.
  parser.handler().stack.reset(storage);
  boost::system::error_code ec;
  // The `false` says no more input follows, so an unfinished text is an error and not a pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  detail::checkParsed(used, text.size(), ec, parser.handler().numbers);
  // Released only after the checks, because release needs exactly one complete value on the stack.
  return parser.handler().stack.release();
}

}  // namespace

json::value parse(std::string_view text, std::size_t maxDepth) { return parseInto(text, {}, maxDepth); }

namespace {
thread_local json::memory_resource* tEncodeArena = nullptr;
}

// The pointer made from the arena does not own it, so a value built with it must be gone before
// encodeInArena returns. Outside such a call the default storage is used.
json::storage_ptr treeStorage() noexcept {
  return tEncodeArena != nullptr ? json::storage_ptr(tEncodeArena) : json::storage_ptr();
}

namespace detail {

void encodeInArena(std::string& out, json::value (*build)(const void* record), const void* record) {
  unsigned char firstBlock[16384];
  json::monotonic_resource arena(firstBlock, sizeof firstBlock);
  struct Scope {
    json::memory_resource* previous;
    explicit Scope(json::memory_resource* arena) : previous(tEncodeArena) { tEncodeArena = arena; }
    ~Scope() { tEncodeArena = previous; }
  };
  // Declared after the arena, so it is undone first, also on an exception. Restoring the previous
  // pointer, not null, lets a nested call leave the outer arena in use.
  const Scope scope(&arena);
  // The built tree is a temporary that dies with this statement, while the arena still exists;
  // only the text in `out` remains.
  encodeTo(out, build(record));
}

void withParsedTree(std::string_view text, void (*read)(const json::value& root, void* context), void* context) {
  withParsedTree(text, 64, read, context);
}

void withParsedTree(std::string_view text, std::size_t maxDepth, void (*read)(const json::value& root, void* context),
                    void* context) {
  unsigned char firstBlock[4096];
  json::monotonic_resource arena(firstBlock, sizeof firstBlock);
  const json::value root = parseInto(text, &arena, maxDepth);
  // `root` lives in the arena and ends with this call, so `read` must copy whatever it keeps.
  read(root, context);
}
}  // namespace detail

std::string timestamp(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // floor, not truncation towards zero, so that moments before 1970 drop their fraction too
  const auto seconds = floor<std::chrono::seconds>(moment).time_since_epoch().count();
  // Half a second before 1970 floors to -1 and prints 1969-12-31T23:59:59Z; truncation would print
  // the first second of 1970.
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    // The usual years written digit by digit: this runs for every message of a transcript.
    char text[] = "0000-00-00T00:00:00Z";
    const auto put = [&text](std::size_t at, int value, int digits) {
      // Digits are filled from the right, so short values get leading zeros: put(5, 7, 2) writes
      // `7` at 6 and `0` at 5.
      for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    put(5, utc.tm_mon + 1, 2);
    put(8, utc.tm_mday, 2);
    put(11, utc.tm_hour, 2);
    put(14, utc.tm_min, 2);
    put(17, utc.tm_sec, 2);
    return std::string(text, sizeof text - 1);
  }
  // Here the year may take more than four characters, as 12345 does, which the fixed template
  // cannot hold.
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, utc.tm_mon + 1, utc.tm_mday,
                              utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace ProtocolJSON

}  // namespace mobrel::protocol
