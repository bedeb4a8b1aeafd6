// A small read-only window onto other programs' SQLite databases.
//
// The databases belong to the agents (Codex, Hermes, OpenCode), which may be writing them at
// the same moment; readers open one, run a few parameterised SELECTs or schema probes, and
// drop it. Every call is synchronous and may block (up to the 200 ms busy time-out per lock
// wait, plus the disk): run it on the blocking pool, never on a strand. One object is used by
// one thread at a time; any number may be open on the same file.
//
// SQL text is always a constant of the caller's; values from outside go in as bound
// parameters, never into the text. A database is another program's, its views and indexes
// included: a read that runs past its time-out (a view that never ends) is stopped and fails,
// and what the JSON functions keep per database stays bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace mobrel::kit {

namespace detail {
class SQLiteBuiltInCalls;
}

// One bound parameter or one result column.
class SQLiteValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Blob = std::vector<std::uint8_t>;

  SQLiteValue() = default;  // null
  static SQLiteValue integer(std::int64_t value) { return SQLiteValue(Storage(std::in_place_index<0>, value)); }
  static SQLiteValue real(double value) { return SQLiteValue(Storage(std::in_place_index<1>, value)); }
  static SQLiteValue text(std::string value) { return SQLiteValue(Storage(std::in_place_index<2>, std::move(value))); }
  static SQLiteValue blob(Blob value) { return SQLiteValue(Storage(std::in_place_index<3>, std::move(value))); }
  static SQLiteValue null() { return SQLiteValue(); }

  enum class Kind { integer, real, text, blob, null };
  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

  // The payload of the matching case; nullptr (or nullopt) for every other case.
  std::optional<std::int64_t> integerValue() const;
  std::optional<std::string> textValue() const;
  const double* realValue() const { return std::get_if<1>(&storage_); }
  const Blob* blobValue() const { return std::get_if<3>(&storage_); }
  bool isNull() const noexcept { return storage_.index() == 4; }

  // Same case and equal payloads; real compares as floating point (NaN != NaN).
  bool operator==(const SQLiteValue& other) const = default;

 private:
  using Storage = std::variant<std::int64_t, double, std::string, Blob, Null>;
  explicit SQLiteValue(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_{std::in_place_index<4>};
};

// A SQLite result code and the library's message. what() is "SQLite error <code>: <message>".
class SQLiteError : public std::runtime_error {
 public:
  SQLiteError(int code, std::string message);
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  bool operator==(const SQLiteError& other) const { return code_ == other.code_ && message_ == other.message_; }

 private:
  int code_;
  std::string message_;
};

// A row maps each column name to its value; a later column of the same name wins.
using SQLiteRow = std::map<std::string, SQLiteValue, std::less<>>;

class SQLiteDatabase {
 public:
  enum class Access { readOnly, readWrite };

  // How long one query() or execute() may run before it is stopped.
  static constexpr std::chrono::milliseconds defaultReadLimit{std::chrono::seconds(15)};
  // The statements kept for the calls of the JSON functions (one per function and shape of
  // its arguments), the least recently used going first.
  static constexpr std::size_t builtInStatementLimit = 32;

  // Opens the database and proves it readable (a probe SELECT). A read-only open that fails
  // with SQLITE_CANTOPEN on an existing file without a "-wal" companion (typically a
  // database in a folder this user may read but not write, so the "-shm" cannot be made) is
  // retried once in immutable mode. Throws SQLiteError.
  SQLiteDatabase(const std::string& path, Access access = Access::readOnly);
  ~SQLiteDatabase();
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

  // Runs the first statement of `sql` with `parameters` bound by position (first to ?1) and
  // returns every row. Extra parameters are ignored; missing ones are NULL. Throws
  // SQLiteError; a statement that fails midway returns no rows at all. One that runs past the
  // read limit is stopped: SQLiteError with SQLITE_INTERRUPT and timeOutText(limit).
  std::vector<SQLiteRow> query(const std::string& sql, const std::vector<SQLiteValue>& parameters = {});

  // Runs every statement of `sql`, discarding results, within the read limit too. Throws
  // SQLiteError.
  void execute(const std::string& sql);

  // The limit of each coming query() or execute() (defaultReadLimit until set).
  void setReadLimit(std::chrono::milliseconds limit) noexcept { readLimit_ = limit; }
  // "the read was stopped after its time-out of 15 s" (whole seconds, else milliseconds).
  static std::string timeOutText(std::chrono::milliseconds limit);

  // The statements the JSON functions keep now (at most builtInStatementLimit).
  std::size_t builtInStatementCount() const;

  // Whether the database was opened through the immutable retry.
  bool usedImmutableFallback() const noexcept { return usedImmutableFallback_; }

  // The URI of the immutable retry for `path` ("file:" + escaped path + "?immutable=1").
  static std::string immutableURI(const std::string& path);

 private:
  // A read begins: its deadline is the read limit from now.
  void armReadDeadline();
  // The error of a read that ended with `code` (the time-out's own text when it was that).
  SQLiteError readFailure(int code) const;
  // SQLite's progress callback: non-zero stops the statement.
  static int checkReadDeadline(void* database);

  sqlite3* handle_ = nullptr;
  bool usedImmutableFallback_ = false;
  std::shared_ptr<detail::SQLiteBuiltInCalls> builtIns_;
  std::chrono::milliseconds readLimit_ = defaultReadLimit;
  std::chrono::steady_clock::time_point readDeadline_{};
  bool readTimedOut_ = false;
};

}  // namespace mobrel::kit
