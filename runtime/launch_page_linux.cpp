// The launch page on POSIX: a 0600 file in a fresh 0700 directory of the user's runtime directory
// ($XDG_RUNTIME_DIR, else /tmp).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/launch_page.h"
#include "runtime/platform.h"

namespace kvr {

namespace {

class LaunchPageLinux : public LaunchPage {
 public:
  explicit LaunchPageLinux(std::string_view url) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    std::string dir = base + "/kvr-launch-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;  // made 0700, a name no one had
    dir_ = dir;
    const std::string path = dir_ + "/dashboard.html";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string page = LaunchPageText(url);
    const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    if (written) {
      path_ = path;
    } else {
      ::unlink(path.c_str());
    }
  }
  ~LaunchPageLinux() override {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  LaunchPageLinux(const LaunchPageLinux&) = delete;
  LaunchPageLinux& operator=(const LaunchPageLinux&) = delete;

  const std::string& Path() const override { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

std::unique_ptr<LaunchPage> MakeLaunchPage(std::string_view url) {
  auto page = std::make_unique<LaunchPageLinux>(url);
  if (page->Path().empty()) return nullptr;
  return page;
}

}  // namespace kvr
