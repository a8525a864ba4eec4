// The records of unfinished steps that processes left in a data folder's history database, read
// from outside the program as another process would see them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace testsupport {

// The `ended` column of each record, oldest first; none while the database or its table of
// records cannot be read.
inline std::optional<std::vector<std::int64_t>> step_records(const std::filesystem::path& data_dir) {
    std::vector<std::int64_t> ended;
    sqlite3* db = nullptr;
    bool read = false;
    if (sqlite3_open_v2((data_dir / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        read = sqlite3_exec(
                   db, "SELECT ended FROM file_steps ORDER BY id",
                   [](void* out, int, char** values, char**) {
                       static_cast<std::vector<std::int64_t>*>(out)->push_back(std::atoll(values[0]));
                       return 0;
                   },
                   &ended, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    if (!read) return std::nullopt;
    return ended;
}

}  // namespace testsupport
