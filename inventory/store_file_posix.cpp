#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"

namespace kvr::inventory {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& why) {
  throw StoreError("site store " + path.string() + ": " + why);
}

// A regular file of this user's, not a link, made private; created when `create` and missing.
// Checked by its path, never opened: POSIX locks belong to the process, and closing any descriptor
// of a file lets go of every lock the process holds on it, so that a descriptor opened and closed
// here would take the locks of another connection of this program to the same database.
void MakePrivate(const std::filesystem::path& path, bool create) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) Fail(path, std::strerror(errno));
    if (!create) return;
    // Missing, so no connection of ours has it open: made here, private from the start.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) Fail(path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    if (::lstat(path.c_str(), &st) != 0) Fail(path, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) Fail(path, "is a link");
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    Fail(path, "is not a regular file of this user's");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) {
    Fail(path, "cannot be made private");
  }
}

}  // namespace

std::optional<std::filesystem::path> DefaultStorePath() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (!Env("XDG_CONFIG_HOME").empty() && Env("XDG_CONFIG_HOME").front() == '/') {
    base = Env("XDG_CONFIG_HOME");
  } else if (!Env("HOME").empty()) {
    base = std::filesystem::path(Env("HOME")) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "kvr" / kStoreFileName;
}

void PrepareStoreFile(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) Fail(path, "cannot make its folder: " + ec.message());
      ::chmod(folder.c_str(), 0700);
    }
  }
  MakePrivate(path, true);
  // Journal files left by an earlier run take the database's mode only when SQLite makes them.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = path;
    side += suffix;
    MakePrivate(side, false);
  }
}

std::string StorePathText(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace kvr::inventory
