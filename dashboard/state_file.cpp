#include "dashboard/state_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "dashboard/requests.h"

namespace kvr::dashboard {

std::optional<std::filesystem::path> StateFilePath() {
  std::filesystem::path base;
#ifdef _WIN32
  // As UTF-16: a user's folder name need not fit the ANSI code page.
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == L'\0') return std::nullopt;
  base = appdata;
#else
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (!env("XDG_CONFIG_HOME").empty() && env("XDG_CONFIG_HOME").front() == '/') {
    base = env("XDG_CONFIG_HOME");
  } else if (!env("HOME").empty()) {
    base = std::filesystem::path(env("HOME")) / ".config";
  } else {
    return std::nullopt;
  }
#endif
  return base / "kvr-ip-scanner" / "dashboard.json";
}

std::vector<std::string> LoadRanges(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxStateBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxStateBytes) return {};
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("ranges")) return {};
  // Only what a scan request would take.
  if (!ParseRanges(j, nullptr)) return {};
  return j["ranges"].get<std::vector<std::string>>();
}

bool SaveRanges(const std::filesystem::path& path, const std::vector<std::string>& ranges) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Appended to the path itself: through string() Windows would pass the name through the ANSI
  // code page.
  std::filesystem::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << nlohmann::json{{"ranges", ranges}}.dump(2) << "\n";
    if (!out) return false;
  }
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace kvr::dashboard
