#pragma once
// The dashboard's small state file: the ranges scanned last and the site chosen, nothing else
// (never a key). It lives
// in the user's configuration directory: $XDG_CONFIG_HOME or ~/.config on Linux, %APPDATA% on
// Windows, in a folder kvr-ip-scanner.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvr::dashboard {

inline constexpr size_t kMaxStateBytes = 64 * 1024;

// The file's path from the environment, or nothing when no configuration directory is known.
std::optional<std::filesystem::path> StateFilePath();

// The ranges kept; nothing when the file is missing, too large or not what it should be.
std::vector<std::string> LoadRanges(const std::filesystem::path& path);
// Writes the file (and its folder) anew; false when that fails.
bool SaveRanges(const std::filesystem::path& path, const std::vector<std::string>& ranges);

// The site chosen last (nothing: no site, or no file).
std::optional<std::string> LoadSite(const std::filesystem::path& path);
// Keeps the site chosen (nothing: no site) beside the ranges; false when that fails.
bool SaveSite(const std::filesystem::path& path, const std::optional<std::string>& site);

}  // namespace kvr::dashboard
