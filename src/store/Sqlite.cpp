#include "Sqlite.h"

#include <utility>

namespace sqlite {

void Fail(sqlite3* db, const std::string& errorPrefix) {
    throw store::StoreError(errorPrefix + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Statement::Statement(sqlite3* db, std::string_view sql, const std::string& errorPrefix)
    : errorPrefix_(errorPrefix) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        Fail(db, errorPrefix);
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), errorPrefix_(std::move(other.errorPrefix_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        errorPrefix_ = std::move(other.errorPrefix_);
    }
    return *this;
}

void Statement::BindText(int index, std::string_view text) {
    // A null pointer would bind Null; an empty value must stay empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    if (sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_STATIC) !=
        SQLITE_OK) {
        Fail(sqlite3_db_handle(stmt_), errorPrefix_);
    }
}

void Statement::BindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
        Fail(sqlite3_db_handle(stmt_), errorPrefix_);
    }
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(sqlite3_db_handle(stmt_), errorPrefix_);
}

std::string Statement::ColumnText(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

void Statement::Reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

sqlite3* Open(const std::string& file, Create create, const std::string& errorPrefix) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (create == Create::Yes ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        throw store::StoreError(errorPrefix + ": " + message);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    try {
        // NORMAL, never OFF: a commit survives a crash of either program.
        Exec(db, "PRAGMA synchronous = NORMAL", errorPrefix);
    } catch (...) {
        Close(db);
        throw;
    }
    return db;
}

void UseWal(sqlite3* db, const std::string& errorPrefix) {
    if (QueryText(db, "PRAGMA journal_mode = WAL", errorPrefix) != "wal") {
        throw store::StoreError(errorPrefix + ": cannot switch to WAL journal mode");
    }
}

void Close(sqlite3*& db) noexcept {
    sqlite3_close_v2(db);
    db = nullptr;
}

void Exec(sqlite3* db, const char* sql, const std::string& errorPrefix) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, errorPrefix);
}

Transaction::Transaction(sqlite3* db, Kind kind, const std::string& errorPrefix)
    : db_(db), errorPrefix_(errorPrefix) {
    Exec(db_, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN", errorPrefix_);
}

Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    Exec(db_, "COMMIT", errorPrefix_);
    open_ = false;
}

std::string QueryText(sqlite3* db, const char* sql, const std::string& errorPrefix) {
    Statement s(db, sql, errorPrefix);
    std::string result;
    if (s.Step()) result = s.ColumnText(0);
    return result;
}

bool HasTable(sqlite3* db, std::string_view table, const std::string& errorPrefix) {
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                errorPrefix);
    s.BindText(1, table);
    return s.Step();
}

}  // namespace sqlite
