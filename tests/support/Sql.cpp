#include "support/Sql.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testsupport {

namespace {

sqlite3* OpenOrThrow(const std::string& file, int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("open " + file + ": " + message);
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

int CollectRow(void* rows, int columns, char** values, char**) {
    SqlRow row;
    for (int i = 0; i < columns; ++i) {
        row.push_back(values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
    }
    static_cast<std::vector<SqlRow>*>(rows)->push_back(std::move(row));
    return 0;
}

}  // namespace

std::vector<SqlRow> ExecSql(const std::string& file, const std::string& sql) {
    sqlite3* db = OpenOrThrow(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    std::vector<SqlRow> rows;
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), CollectRow, &rows, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sql on " + file + ": " + sql + ": " + message);
    return rows;
}

std::optional<std::string> PeekSetting(const std::string& file, const std::string& application,
                                       const std::string& section, const std::string& key) {
    sqlite3* db = OpenOrThrow(file, SQLITE_OPEN_READONLY);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT value FROM settings WHERE application = ?1 AND section = ?2"
                       " AND key = ?3",
                       -1, &stmt, nullptr);
    if (stmt == nullptr) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error("peek " + file + ": " + message);
    }
    sqlite3_bind_text(stmt, 1, application.data(), static_cast<int>(application.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, section.data(), static_cast<int>(section.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    std::optional<std::string> value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        value.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

}  // namespace testsupport
