#include "runtime/shared_device_lock_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/platform.h"

namespace kvr {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw std::runtime_error("the device lock directory " + path + ": " + why);
}

// `path` as a directory of the user's: made (0700) when missing; a link, another's directory or
// something else is refused. With `make_private`, group and others lose any rights it gave them.
void EnsureDirectory(const std::string& path, bool make_private) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail(path, std::strerror(errno));
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Fail(path, errno == ELOOP || errno == ENOTDIR ? "not a directory" : std::strerror(errno));
  }
  struct stat st {};
  const bool stated = fstat(fd, &st) == 0;
  std::string why;
  if (!stated) {
    why = std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    why = "belongs to another user";
  } else if (make_private && (st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    why = std::string("cannot be made private: ") + std::strerror(errno);
  }
  close(fd);
  if (!why.empty()) Fail(path, why);
}

std::string HomeDirectory() {
  std::string home = Environment("HOME");
  if (IsAbsolute(home)) return home;
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (!IsAbsolute(home)) throw std::runtime_error("no home directory for the device locks");
  return home;
}

class SharedDeviceLockLinux : public SharedDeviceLock {
 public:
  SharedDeviceLockLinux(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The file goes while its lock is still held: whoever opened it meanwhile finds, once it has the
  // lock, that its file is no longer the one of the name, and opens the name again.
  ~SharedDeviceLockLinux() override {
    unlink(path_.c_str());
    close(fd_);  // closing the last descriptor ends the flock
  }
  SharedDeviceLockLinux(const SharedDeviceLockLinux&) = delete;
  SharedDeviceLockLinux& operator=(const SharedDeviceLockLinux&) = delete;

 private:
  int fd_;
  std::string path_;
};

// The lock on `fd` is the lock of `path`: the name still leads to the file locked.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Opens the name again after this many files that went meanwhile (each means another program
// took and released the lock between two of our steps).
constexpr int kReopenAttempts = 8;

class SharedDeviceLocksLinux : public SharedDeviceLocks {
 public:
  explicit SharedDeviceLocksLinux(std::string directory) : directory_(std::move(directory)) {}

  std::unique_ptr<SharedDeviceLock> TryLock(uint32_t address, std::string* error) override {
    const std::string path = directory_ + "/" + SharedLockFileName(address);
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
      bool gone = false;
      auto lock = TryLockFile(path, &gone, error);
      if (!gone) return lock;
    }
    return nullptr;  // taken and released over and over meanwhile: busy
  }

 private:
  static std::unique_ptr<SharedDeviceLock> TryLockFile(const std::string& path, bool* gone,
                                                       std::string* error) {
    // Close-on-exec: a program started while the lock is held must not keep it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return Refuse(path, std::strerror(errno), error);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Refuse(path, "not a regular file", error);
    }
    // Every open is a description of its own, so a second hold in this process is refused too.
    int rc = 0;
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      if (StillNamed(fd, path)) return std::make_unique<SharedDeviceLockLinux>(fd, path);
      close(fd);
      *gone = true;
      return nullptr;
    }
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    return Refuse(path, std::strerror(err), error);
  }

  static std::unique_ptr<SharedDeviceLock> Refuse(const std::string& path, const std::string& why,
                                                  std::string* error) {
    if (error) *error = "cannot lock " + path + ": " + why;
    return nullptr;
  }

  std::string directory_;
};

}  // namespace

std::string SharedLockFileName(uint32_t address) {
  return "device-" + std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) +
         ".lock";
}

std::string SharedLockDirectory() {
  const std::string runtime = Environment("XDG_RUNTIME_DIR");
  if (IsAbsolute(runtime)) {
    const std::string dir = runtime + "/kvr-ip-scanner";
    EnsureDirectory(dir, true);
    return dir;
  }
  std::string cache = Environment("XDG_CACHE_HOME");
  if (!IsAbsolute(cache)) {
    const std::string home = HomeDirectory();
    cache = home + "/.cache";
  }
  EnsureDirectory(cache, false);
  EnsureDirectory(cache + "/kvr-ip-scanner", false);
  const std::string dir = cache + "/kvr-ip-scanner/locks";
  EnsureDirectory(dir, true);
  return dir;
}

std::unique_ptr<SharedDeviceLocks> MakeSharedDeviceLocks() {
  return std::make_unique<SharedDeviceLocksLinux>(SharedLockDirectory());
}

}  // namespace kvr
