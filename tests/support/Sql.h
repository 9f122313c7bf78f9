#pragma once
// SQLite files read and written from outside, through a connection of their own, as the
// companion or another process would.
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One result row; a Null column is std::nullopt.
using SqlRow = std::vector<std::optional<std::string>>;

// Runs SQL on FILE (creating the file) and returns the rows it yields. Waits up to 5 s
// for a lock another connection holds. Throws std::runtime_error on error.
std::vector<SqlRow> ExecSql(const std::string& file, const std::string& sql);

// What another process sees in the settings file FILE: the value of the key, or nullopt.
// Throws std::runtime_error when the file cannot be read as a settings store.
std::optional<std::string> PeekSetting(const std::string& file, const std::string& application,
                                       const std::string& section, const std::string& key);

}  // namespace testsupport
