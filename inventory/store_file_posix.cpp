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
void MakePrivate(const std::filesystem::path& path, bool create) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return;
    Fail(path, errno == ELOOP ? "is a link" : std::strerror(errno));
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  const bool private_now = ok && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  if (!ok) Fail(path, "is not a regular file of this user's");
  if (!private_now) Fail(path, "cannot be made private");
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
