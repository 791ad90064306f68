#pragma once
// Where the site store lives and how its file is made: one database per user in the user's
// configuration directory ($XDG_CONFIG_HOME/kvr or ~/.config/kvr; %APPDATA%\kvr on Windows),
// private to the user (POSIX: the folder 0700, the database and its journal files 0600, never
// through a link). One file per platform: store_file_posix.cpp, store_file_win.cpp.

#include <filesystem>
#include <optional>

namespace kvr::inventory {

inline constexpr const char* kStoreFileName = "sites.db";

// The user's database, or nothing when the platform names no configuration directory.
std::optional<std::filesystem::path> DefaultStorePath();

// Makes the folder and an empty database file when missing and leaves both (and journal files
// beside the database) readable by the user alone. Throws StoreError on a file that is not a
// regular file of the user's.
void PrepareStoreFile(const std::filesystem::path& path);

// The path as SQLite takes it (UTF-8 on every platform).
std::string StorePathText(const std::filesystem::path& path);

}  // namespace kvr::inventory
