#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace mobrel::kit {
namespace {

constexpr int kBusyTimeoutMilliseconds = 200;
constexpr const char* kReadProbe = "SELECT 1 FROM sqlite_master LIMIT 1";

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// SQLite opens the database and its companions with blocking calls: a FIFO in the place of
// any of them would hold the caller for good. Each must be a regular file (or absent, for a
// companion or a database about to be made).
std::optional<std::string> notRegularAmong(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return file;
  }
  return std::nullopt;
}

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// SQLite up to 3.41 does not count its JSON functions as harmless, so with the schema
// untrusted it refuses a whole database whose indexes use json_extract() (Codex's history
// does). These built-ins are pure, so each is registered again as harmless under its own
// name; the registration hands every call to the real built-in on a private in-memory
// connection, whose results are the library's own. Every other function a schema names
// stays refused.
constexpr std::array<std::string_view, 15> kPureBuiltIns = {
    "json",        "json_array",  "json_array_length", "json_extract", "json_insert",
    "json_object", "json_patch",  "json_quote",        "json_remove",  "json_replace",
    "json_set",    "json_type",   "json_valid",        "->",           "->>"};

// The subtype SQLite's JSON functions give the JSON they return ('J').
constexpr unsigned int kJSONSubtype = 74;

// How many virtual machine steps a statement takes between two looks at its deadline.
constexpr int kProgressSteps = 1000;

}  // namespace

namespace detail {

class SQLiteBuiltInCalls {
 public:
  SQLiteBuiltInCalls() = default;
  SQLiteBuiltInCalls(const SQLiteBuiltInCalls&) = delete;
  SQLiteBuiltInCalls& operator=(const SQLiteBuiltInCalls&) = delete;
  ~SQLiteBuiltInCalls() {
    byKey_.clear();
    statements_.clear();
    if (helper_) sqlite3_close(helper_);
  }

  std::size_t statementCount() const { return statements_.size(); }

  void call(sqlite3_context* context, std::string_view name, int count, sqlite3_value** arguments) {
    // Which arguments are JSON that another of these functions made (a bound value loses that
    // mark, so such an argument goes through json() again on the private connection).
    std::string marks(static_cast<std::size_t>(count), '.');
    for (int index = 0; index < count; ++index) {
      if (sqlite3_value_subtype(arguments[index]) == kJSONSubtype) marks[static_cast<std::size_t>(index)] = 'j';
    }
    sqlite3_stmt* statement = prepared(name, marks);
    if (statement == nullptr) {
      sqlite3_result_error(context, helper_ ? sqlite3_errmsg(helper_) : "out of memory", -1);
      return;
    }
    for (int index = 0; index < count; ++index) sqlite3_bind_value(statement, index + 1, arguments[index]);
    const int step = sqlite3_step(statement);
    if (step == SQLITE_ROW) {
      sqlite3_result_value(context, sqlite3_column_value(statement, 0));
    } else {
      sqlite3_result_error(context, sqlite3_errmsg(helper_), -1);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }

 private:
  sqlite3_stmt* prepared(std::string_view name, const std::string& marks) {
    if (helper_ == nullptr &&
        sqlite3_open_v2(":memory:", &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    const std::string key = std::string(name) + "/" + marks;
    if (auto found = byKey_.find(key); found != byKey_.end()) {
      statements_.splice(statements_.begin(), statements_, found->second);
      return found->second->second.get();
    }
    const auto operand = [&](std::size_t index) {
      const std::string place = "?" + std::to_string(index + 1);
      return marks[index] == 'j' ? "json(" + place + ")" : place;
    };
    // The name is one of the constants above, never text from the database.
    std::string sql = "SELECT ";
    if (name.starts_with("->")) {
      // An operator: two operands, or a call the library refuses with its own words.
      sql += marks.size() == 2 ? operand(0) + " " + std::string(name) + " " + operand(1) : "json_extract()";
    } else {
      sql += std::string(name) + "(";
      for (std::size_t index = 0; index < marks.size(); ++index) sql += (index > 0 ? "," : "") + operand(index);
      sql += ")";
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(helper_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return nullptr;
    }
    // A crafted schema can call them with ever new shapes (argument counts, which of them
    // are JSON): only the most recently used statements are kept.
    if (statements_.size() >= SQLiteDatabase::builtInStatementLimit) {
      byKey_.erase(statements_.back().first);
      statements_.pop_back();
    }
    statements_.emplace_front(key, Statement(raw));
    byKey_.emplace(key, statements_.begin());
    return statements_.front().second.get();
  }

  sqlite3* helper_ = nullptr;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> statements_;
  std::map<std::string, std::list<std::pair<std::string, Statement>>::iterator, std::less<>> byKey_;
};

}  // namespace detail

namespace {

using BuiltInCalls = detail::SQLiteBuiltInCalls;

struct BuiltInFunction {
  std::shared_ptr<BuiltInCalls> calls;
  std::string_view name;
};

void callBuiltIn(sqlite3_context* context, int count, sqlite3_value** arguments) {
  auto* function = static_cast<BuiltInFunction*>(sqlite3_user_data(context));
  function->calls->call(context, function->name, count, arguments);
}

std::shared_ptr<BuiltInCalls> registerPureBuiltIns(sqlite3* handle) {
  auto calls = std::make_shared<BuiltInCalls>();
  for (std::string_view name : kPureBuiltIns) {
    auto* function = new BuiltInFunction{calls, name};
    // On failure SQLite calls the destructor itself.
    sqlite3_create_function_v2(
        handle, std::string(name).c_str(), -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS | SQLITE_SUBTYPE, function,
        callBuiltIn, nullptr, nullptr, [](void* data) { delete static_cast<BuiltInFunction*>(data); });
  }
  return calls;
}

struct OpenAttempt {
  sqlite3* handle = nullptr;
  int result = SQLITE_OK;
  std::shared_ptr<BuiltInCalls> builtIns;
};

OpenAttempt openOnce(const std::string& name, int flags) {
  OpenAttempt attempt;
  attempt.result = sqlite3_open_v2(name.c_str(), &attempt.handle, flags, nullptr);
  if (attempt.result != SQLITE_OK || attempt.handle == nullptr) return attempt;
  sqlite3_busy_timeout(attempt.handle, kBusyTimeoutMilliseconds);
  // The schema of a database written by another program is not ours to trust: views,
  // triggers and indexes may call only functions known to be harmless, and nothing may load
  // an extension.
  sqlite3_db_config(attempt.handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(attempt.handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  attempt.builtIns = registerPureBuiltIns(attempt.handle);
  // A file that opens but cannot be read (locked past the busy time-out, not a database)
  // counts as a failed open.
  attempt.result = sqlite3_exec(attempt.handle, kReadProbe, nullptr, nullptr, nullptr);
  return attempt;
}

std::string message(sqlite3* handle) {
  const char* text = sqlite3_errmsg(handle);
  return text ? std::string(text) : std::string();
}

}  // namespace

std::optional<std::int64_t> SQLiteValue::integerValue() const {
  if (const auto* value = std::get_if<0>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<std::string> SQLiteValue::textValue() const {
  if (const auto* value = std::get_if<2>(&storage_)) return *value;
  return std::nullopt;
}

SQLiteError::SQLiteError(int code, std::string message)
    : std::runtime_error("SQLite error " + std::to_string(code) + ": " + message), code_(code), message_(std::move(message)) {}

std::string SQLiteDatabase::immutableURI(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '#': uri += "%23"; break;
      case '?': uri += "%3f"; break;
      case '%': uri += "%25"; break;
      default: uri += c;
    }
  }
  uri += "?immutable=1";
  return uri;
}

SQLiteDatabase::SQLiteDatabase(const std::string& path, Access access) {
  const bool readOnly = access == Access::readOnly;
  if (const auto odd = notRegularAmong(path)) throw SQLiteError(SQLITE_CANTOPEN, "not a regular file: " + *odd);
  OpenAttempt attempt =
      openOnce(path, readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));

  // Without a "-wal" file nothing can be mid-transaction in a log we would miss, so reading
  // the main file without locks shows a consistent database.
  if (readOnly && attempt.result == SQLITE_CANTOPEN && fileExists(path) && !fileExists(path + "-wal")) {
    if (attempt.handle) sqlite3_close(attempt.handle);
    attempt = openOnce(immutableURI(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    usedImmutableFallback_ = attempt.result == SQLITE_OK;
  }

  if (attempt.result != SQLITE_OK) {
    std::string text = attempt.handle ? message(attempt.handle) : "cannot open " + path;
    if (attempt.handle) sqlite3_close(attempt.handle);
    usedImmutableFallback_ = false;
    throw SQLiteError(attempt.result, std::move(text));
  }
  if (attempt.handle == nullptr) throw SQLiteError(0, "cannot open " + path);
  handle_ = attempt.handle;
  builtIns_ = std::move(attempt.builtIns);
  // From here on every statement looks at its read's deadline now and then.
  sqlite3_progress_handler(handle_, kProgressSteps, &SQLiteDatabase::checkReadDeadline, this);
}

std::size_t SQLiteDatabase::builtInStatementCount() const { return builtIns_ ? builtIns_->statementCount() : 0; }

std::string SQLiteDatabase::timeOutText(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  const std::string amount = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return "the read was stopped after its time-out of " + amount;
}

void SQLiteDatabase::armReadDeadline() {
  readDeadline_ = std::chrono::steady_clock::now() + readLimit_;
  readTimedOut_ = false;
}

SQLiteError SQLiteDatabase::readFailure(int code) const {
  if (readTimedOut_ && code == SQLITE_INTERRUPT) return SQLiteError(code, timeOutText(readLimit_));
  return SQLiteError(code, message(handle_));
}

int SQLiteDatabase::checkReadDeadline(void* database) {
  auto* self = static_cast<SQLiteDatabase*>(database);
  if (std::chrono::steady_clock::now() < self->readDeadline_) return 0;
  self->readTimedOut_ = true;
  return 1;
}

SQLiteDatabase::~SQLiteDatabase() {
  if (handle_) sqlite3_close(handle_);
}

std::vector<SQLiteRow> SQLiteDatabase::query(const std::string& sql, const std::vector<SQLiteValue>& parameters) {
  std::vector<SQLiteRow> rows;
  if (handle_ == nullptr) return rows;
  armReadDeadline();

  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(handle_, sql.c_str(), -1, &raw, nullptr);
  Statement statement(raw);
  if (prepared != SQLITE_OK || !statement) throw SQLiteError(prepared, message(handle_));

  // Bind results are not checked on purpose: surplus parameters are dropped, missing ones
  // stay NULL. Text and blobs are bound with their full length, so an embedded NUL is part
  // of the value rather than its end.
  int index = 1;
  for (const auto& parameter : parameters) {
    switch (parameter.kind()) {
      case SQLiteValue::Kind::integer:
        sqlite3_bind_int64(raw, index, *parameter.integerValue());
        break;
      case SQLiteValue::Kind::real:
        sqlite3_bind_double(raw, index, *parameter.realValue());
        break;
      case SQLiteValue::Kind::text: {
        const std::string text = *parameter.textValue();
        if (text.size() <= static_cast<std::size_t>(INT_MAX)) {
          sqlite3_bind_text(raw, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else {
          throw SQLiteError(SQLITE_TOOBIG, "parameter " + std::to_string(index) + " is too large");
        }
        break;
      }
      case SQLiteValue::Kind::blob: {
        const auto& blob = *parameter.blobValue();
        if (blob.size() > static_cast<std::size_t>(INT_MAX)) {
          throw SQLiteError(SQLITE_TOOBIG, "parameter " + std::to_string(index) + " is too large");
        }
        // A zero-length blob stays a blob (the pointer must not be null for that).
        static const std::uint8_t empty = 0;
        sqlite3_bind_blob(raw, index, blob.empty() ? &empty : blob.data(), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT);
        break;
      }
      case SQLiteValue::Kind::null:
        sqlite3_bind_null(raw, index);
        break;
    }
    ++index;
  }

  const int columns = sqlite3_column_count(raw);
  int step;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    SQLiteRow row;
    for (int column = 0; column < columns; ++column) {
      const char* name = sqlite3_column_name(raw, column);
      SQLiteValue value;
      switch (sqlite3_column_type(raw, column)) {
        case SQLITE_INTEGER:
          value = SQLiteValue::integer(sqlite3_column_int64(raw, column));
          break;
        case SQLITE_FLOAT:
          value = SQLiteValue::real(sqlite3_column_double(raw, column));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
          const int bytes = sqlite3_column_bytes(raw, column);
          value = SQLiteValue::text(text ? decodeUTF8Lossy(std::string_view(text, static_cast<std::size_t>(bytes)))
                                         : std::string());
          break;
        }
        case SQLITE_BLOB: {
          const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, column));
          const int bytes = sqlite3_column_bytes(raw, column);
          value = SQLiteValue::blob(blob && bytes > 0 ? SQLiteValue::Blob(blob, blob + bytes) : SQLiteValue::Blob());
          break;
        }
        default:
          break;
      }
      row.insert_or_assign(name ? std::string(name) : std::string(), std::move(value));
    }
    rows.push_back(std::move(row));
  }
  if (step != SQLITE_DONE) throw readFailure(step);
  return rows;
}

void SQLiteDatabase::execute(const std::string& sql) {
  if (handle_ == nullptr) return;
  armReadDeadline();
  char* error = nullptr;
  const int result = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error);
  if (result == SQLITE_INTERRUPT && readTimedOut_) {
    sqlite3_free(error);
    throw readFailure(result);
  }
  if (result != SQLITE_OK) {
    std::string text = error ? std::string(error) : std::string("exec failed");
    sqlite3_free(error);
    throw SQLiteError(result, std::move(text));
  }
}

}  // namespace mobrel::kit
