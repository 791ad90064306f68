#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>

#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"

namespace kvr::inventory {

std::optional<std::filesystem::path> DefaultStorePath() {
  // As UTF-16: a user's folder name need not fit the ANSI code page.
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == L'\0') return std::nullopt;
  return std::filesystem::path(appdata) / "kvr" / kStoreFileName;
}

// %APPDATA% is the user's own by its ACL (other users cannot open it); files made in it inherit
// that, so nothing is to be narrowed here.
void PrepareStoreFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    throw StoreError("site store " + StorePathText(path) +
                     ": cannot make its folder: " + ec.message());
  }
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw StoreError("site store " + StorePathText(path) + ": is not a regular file");
  }
}

std::string StorePathText(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kvr::inventory
