#pragma once
// Small RAII layer over the SQLite C interface, shared by the settings store and the
// queue. Internal to src/store. Every failure throws StoreError with PREFIX (which names
// the file) and SQLite's own text.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "store/SettingsStore.h"

namespace sqlite {

// One prepared statement; finalized on destruction.
class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, std::string_view sql, const std::string& errorPrefix);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    // Binds TEXT to the 1-based parameter INDEX without copying: TEXT must stay alive
    // until the statement is reset. An empty text is bound as '' (never Null).
    void BindText(int index, std::string_view text);
    void BindNull(int index);
    // Runs one step: true for a row, false when done. May wait up to the busy timeout.
    bool Step();
    // Column I of the current row as text; Null reads as "".
    std::string ColumnText(int i) const;
    // Ready for the next run; parameters are cleared.
    void Reset();

  private:
    sqlite3_stmt* stmt_ = nullptr;
    std::string errorPrefix_;
};

// Resets a statement when the scope ends, so a throw leaves it reusable.
class ResetGuard {
  public:
    explicit ResetGuard(Statement& s) : s_(s) {}
    ~ResetGuard() { s_.Reset(); }
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;

  private:
    Statement& s_;
};

// One transaction, rolled back unless committed (also when a step in it throws). A Read
// one sees one state of the file; a Write one takes the write lock (or waits for it, up to
// the busy timeout) at its start, not half-way through. A failed rollback is left to
// SQLite, which rolls back itself when the next statement starts.
class Transaction {
  public:
    enum class Kind { Read, Write };
    Transaction(sqlite3* db, Kind kind, const std::string& errorPrefix);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    sqlite3* db_;
    const std::string& errorPrefix_;
    bool open_ = true;
};

// How the store opens its files: read-write, one connection per thread (no SQLite
// mutex), synchronous NORMAL, and a busy timeout of kBusyTimeoutMs, so a statement waits
// that long for a lock the companion or ftpcourier-ctl holds. With Create::No a missing
// FILE fails instead of being created. Throws StoreError, leaving nothing open. The caller
// closes the result with Close().
enum class Create { No, Yes };
inline constexpr int kBusyTimeoutMs = 5000;
sqlite3* Open(const std::string& file, Create create, const std::string& errorPrefix);
// Switches DB to journal mode WAL: with synchronous NORMAL a commit costs no fsync, and a
// crash or power cut loses at most the last commits, never the file. Writes to the file;
// throws StoreError when the mode cannot be set.
void UseWal(sqlite3* db, const std::string& errorPrefix);
// Closes DB (finalize its statements first) and sets it to null; harmless on null.
void Close(sqlite3*& db) noexcept;

// Runs SQL that returns no rows we need (pragmas, DDL). Throws StoreError.
void Exec(sqlite3* db, const char* sql, const std::string& errorPrefix);
// Runs a pragma or query and returns the first column of its first row ("" if none).
std::string QueryText(sqlite3* db, const char* sql, const std::string& errorPrefix);
// True when the database holds a table of that name. Reading the schema is also what
// shows that a file is not a database at all.
bool HasTable(sqlite3* db, std::string_view table, const std::string& errorPrefix);

// Throws StoreError: PREFIX and the last error of DB.
[[noreturn]] void Fail(sqlite3* db, const std::string& errorPrefix);

}  // namespace sqlite
