// The flash directory on POSIX systems: every step below the root is opened relative to the
// last one, never through a symbolic link.

#include "sim/flash_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kvr::sim {

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

struct FlashStore::Directory {
  int fd = -1;
  ~Directory() { ::close(fd); }
};

bool SystemTakesName(std::string_view) {
  return true;
}

FlashStore::FlashStore(std::string root) : root_path_(std::move(root)) {
  std::error_code ec;
  std::filesystem::create_directories(root_path_, ec);
  const int fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) root_.reset(new Directory{fd});
}

FlashStore::~FlashStore() = default;

namespace {

// A descriptor of the folder that holds the last component, or -1. Never follows a link.
int OpenParent(int root_fd, const std::vector<std::string>& parts, bool create) {
  int fd = ::dup(root_fd);
  for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    if (create) ::mkdirat(fd, parts[i].c_str(), 0755);
    const int next =
        ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// The journal for appending, or -1.
int OpenJournal(int root_fd) {
  const std::string name(kJournalName);
  const int fd =
      ::openat(root_fd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    // Only a regular file with no other name is the journal; a hard link someone planted under
    // its name (or a FIFO, a device) is taken away and a new journal begun.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (static_cast<size_t>(st.st_size) < kMaxJournalBytes) {
        // A journal from before it was kept private.
        if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
        return fd;
      }
      // Full: it becomes the old journal, and a new one begins.
      ::close(fd);
      const std::string old(kOldJournalName);
      if (::renameat(root_fd, name.c_str(), root_fd, old.c_str()) != 0) return -1;
    } else {
      ::close(fd);
      if (::unlinkat(root_fd, name.c_str(), 0) != 0) return -1;
    }
  } else if (errno != ENOENT) {
    if (::unlinkat(root_fd, name.c_str(), 0) != 0) return -1;
  }
  // It holds what devices were sent: for the owner only.
  return ::openat(root_fd, name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
}

}  // namespace

std::optional<Bytes> FlashStore::Read(std::string_view device_path) const {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return std::nullopt;
  const int dir = OpenParent(root_->fd, *parts, false);
  if (dir < 0) return std::nullopt;
  // Non-blocking: opening a FIFO someone left in the flash would otherwise wait for a writer.
  const int fd =
      ::openat(dir, parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxFlashFileSize) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

bool FlashStore::Write(std::string_view device_path, ByteView data) {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return false;
  const int dir = OpenParent(root_->fd, *parts, true);
  if (dir < 0) return false;
  const std::string name = parts->back();
  const std::string aside = name + ".part";
  bool ok = false;
  // The file is always created new, so no name found there is ever opened: a regular file under
  // the aside name (left by a cut write, or a hard link to a file elsewhere) is removed first;
  // anything else there (a link, a FIFO) makes the write fail.
  struct stat st {};
  if (::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(dir, aside.c_str(), 0);
  }
  const int fd = ::openat(dir, aside.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = WriteAll(fd, data.data(), data.size());
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::renameat(dir, aside.c_str(), dir, name.c_str()) == 0;
    if (!ok) ::unlinkat(dir, aside.c_str(), 0);
  }
  ::close(dir);
  return ok;
}

bool FlashStore::Remove(std::string_view device_path) {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return false;
  const int dir = OpenParent(root_->fd, *parts, false);
  if (dir < 0) return false;
  const bool ok = ::unlinkat(dir, parts->back().c_str(), 0) == 0;
  ::close(dir);
  return ok;
}

void FlashStore::RemoveFilesIn(std::string_view device_dir) {
  auto parts = SplitDevicePath(device_dir);
  if (!parts || !root_) return;
  parts->push_back("x");  // OpenParent opens every component but the last
  const int dir = OpenParent(root_->fd, *parts, false);
  if (dir < 0) return;
  const int list_fd = ::dup(dir);
  DIR* list = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (list == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(list)) {
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(list);
  for (const std::string& name : names) ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
}

void FlashStore::AppendJournal(std::string_view line) {
  if (!root_) return;
  const int fd = OpenJournal(root_->fd);
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ::close(fd);
}

}  // namespace kvr::sim
