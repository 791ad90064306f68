// The devices' shared locks on Linux: flock files in a private directory. Two holds contend in one
// process and across processes, a lock ends with its holder however it ends (files left behind
// hold nothing), is not inherited by a program started meanwhile, and the directory is the user's
// own with no rights for anyone else. Each test has its own directories under /tmp.

#include "runtime/shared_device_lock_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/platform.h"
#include "tests/support/child_process.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDevice = (192u << 24) | (168u << 16) | (1u << 8) | 10u;
constexpr uint32_t kOther = (192u << 24) | (168u << 16) | (1u << 8) | 11u;

// Sets or clears an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SharedDeviceLockLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "kvr-locks-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    base_ = dir;
    runtime_.emplace("XDG_RUNTIME_DIR", base_ + "/run");
    fs::create_directory(base_ + "/run");
  }
  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string LockDir() const { return base_ + "/run/kvr-ip-scanner"; }
  std::string LockFile(uint32_t address) const {
    return LockDir() + "/" + SharedLockFileName(address);
  }

  std::string base_;
  std::optional<ScopedEnv> runtime_;
};

TEST_F(SharedDeviceLockLinux, TwoHoldsOfOneDeviceContendInOneProcess) {
  const auto locks = MakeSharedDeviceLocks();
  const auto others = MakeSharedDeviceLocks();  // as another part of the program would have
  std::string error;
  auto first = locks->TryLock(kDevice, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(SharedLockFileName(kDevice), "device-192.168.1.10.lock");
  EXPECT_EQ(ModeOf(LockFile(kDevice)), 0600u);
  EXPECT_EQ(locks->TryLock(kDevice, &error), nullptr);
  EXPECT_EQ(others->TryLock(kDevice, &error), nullptr);
  EXPECT_EQ(error, "") << "busy is no error";
  // Another device is free all the while.
  EXPECT_NE(others->TryLock(kOther, &error), nullptr) << error;
  first.reset();
  // Its file goes with it: a scan of many addresses leaves no files behind.
  EXPECT_FALSE(fs::exists(LockFile(kDevice)));
  EXPECT_NE(others->TryLock(kDevice, &error), nullptr) << error;
}

// Takers and releasers of one device in four processes at once, 300 times each: the removal of
// the file on release never lets two hold the device together (each holder makes a marker that
// must not exist yet).
TEST_F(SharedDeviceLockLinux, HoldersInManyProcessesNeverOverlap) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 300;
  const std::string marker = base_ + "/holder";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto locks = MakeSharedDeviceLocks();
      int held = 0;
      // On few cores one process can hold the device for every try of another, so a process
      // that has not held it yet goes on trying (bounded), giving the others time in between.
      for (int round = 0; round < kRounds || (held == 0 && round < kRounds * 100); ++round) {
        auto lock = locks->TryLock(kDevice, nullptr);
        if (!lock) {
          ::usleep(20);
          continue;
        }
        const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) ::_exit(2);  // another holds it too
        ::close(fd);
        ++held;
        ::usleep(50);
        ::unlink(marker.c_str());
      }
      ::_exit(held > 0 ? 0 : 3);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: two holders at once, 3: never held";
  }
  EXPECT_FALSE(fs::exists(LockFile(kDevice)));
}

TEST_F(SharedDeviceLockLinux, AnotherProcessHoldingTheDeviceMakesItBusyUntilItDies) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = MakeSharedDeviceLocks()->TryLock(kDevice, nullptr);
    const char answer = held ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    ::pause();  // killed by the parent, the lock never released by hand
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  const auto locks = MakeSharedDeviceLocks();
  std::string error;
  EXPECT_EQ(locks->TryLock(kDevice, &error), nullptr);
  EXPECT_EQ(error, "");
  // The same file, seen by the system's flock(1) as by us.
  const auto probe = testing::RunChild({.args = {"flock", "-n", LockFile(kDevice), "true"}}, 5000);
  EXPECT_NE(probe.exit_status, 0) << probe.out;

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Its file stays behind and holds nothing.
  EXPECT_TRUE(fs::exists(LockFile(kDevice)));
  EXPECT_NE(locks->TryLock(kDevice, &error), nullptr) << error;
}

TEST_F(SharedDeviceLockLinux, AProgramStartedWhileALockIsHeldDoesNotKeepIt) {
  const auto locks = MakeSharedDeviceLocks();
  auto held = locks->TryLock(kDevice, nullptr);
  ASSERT_NE(held, nullptr);
  // Started as programs start programs: every descriptor not marked close-on-exec goes along.
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "20", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // While the other program holds it, flock(1) is refused the lock.
  EXPECT_NE(
      testing::RunChild({.args = {"flock", "-n", LockFile(kDevice), "true"}}, 5000).exit_status, 0);
  held.reset();
  EXPECT_NE(locks->TryLock(kDevice, nullptr), nullptr);
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0) << "it still runs";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // And the other way round: a lock taken by flock(1) keeps us off.
  testing::ChildProcess holder({.args = {"flock", "-o", LockFile(kOther), "sleep", "20"}});
  EXPECT_TRUE(testing::WaitUntil([&] { return locks->TryLock(kOther, nullptr) == nullptr; }, 5000));
  holder.Kill();
  EXPECT_NE(locks->TryLock(kOther, nullptr), nullptr);
}

TEST_F(SharedDeviceLockLinux, StaleAndForeignLockFiles) {
  ASSERT_EQ(::mkdir(LockDir().c_str(), 0700), 0);
  // A file left by an earlier holder, with whatever it holds, is taken over.
  std::ofstream(LockFile(kDevice)) << "left over";
  const auto locks = MakeSharedDeviceLocks();
  std::string error;
  EXPECT_NE(locks->TryLock(kDevice, &error), nullptr) << error;
  // A link in place of a lock file is never followed, and its target stays as it was.
  const std::string target = base_ + "/target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, LockFile(kOther));
  EXPECT_EQ(locks->TryLock(kOther, &error), nullptr);
  EXPECT_NE(error.find("cannot lock " + LockFile(kOther)), std::string::npos) << error;
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // So is a directory.
  const uint32_t third = kOther + 1;
  fs::create_directory(LockDir() + "/" + SharedLockFileName(third));
  error.clear();
  EXPECT_EQ(locks->TryLock(third, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(SharedDeviceLockLinux, TheDirectoryIsPrivateToTheUser) {
  // Made with no rights for others.
  EXPECT_EQ(SharedLockDirectory(), LockDir());
  EXPECT_EQ(ModeOf(LockDir()), 0700u);
  // One that gives others rights loses them.
  ASSERT_EQ(::chmod(LockDir().c_str(), 0777), 0);
  EXPECT_EQ(SharedLockDirectory(), LockDir());
  EXPECT_EQ(ModeOf(LockDir()), 0700u);
  // A link in its place is refused, and so is a file.
  fs::remove(LockDir());
  fs::create_directory(base_ + "/elsewhere");
  fs::create_directory_symlink(base_ + "/elsewhere", LockDir());
  EXPECT_THROW(SharedLockDirectory(), std::runtime_error);
  EXPECT_THROW(MakeSharedDeviceLocks(), std::runtime_error);
  fs::remove(LockDir());
  std::ofstream(LockDir()) << "";
  EXPECT_THROW(SharedLockDirectory(), std::runtime_error);
}

TEST_F(SharedDeviceLockLinux, AnotherUsersDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  fs::create_directory(LockDir());
  ASSERT_EQ(::chown(LockDir().c_str(), 65534, 65534), 0);
  try {
    SharedLockDirectory();
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
}

TEST_F(SharedDeviceLockLinux, WithoutARuntimeDirectoryTheCacheDirectoryHoldsThem) {
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> cache;
    std::string expected;
  };
  const std::string home = base_ + "/home";
  fs::create_directory(home);
  ScopedEnv home_env("HOME", home);
  const Case cases[] = {
      {std::nullopt, std::nullopt, home + "/.cache/kvr-ip-scanner/locks"},
      {"", base_ + "/cache", base_ + "/cache/kvr-ip-scanner/locks"},
      // Relative paths are no such directory.
      {"run", "cache", home + "/.cache/kvr-ip-scanner/locks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(SharedLockDirectory(), c.expected);
    EXPECT_EQ(ModeOf(c.expected), 0700u);
    std::string error;
    const auto held = MakeSharedDeviceLocks()->TryLock(kDevice, &error);
    EXPECT_NE(held, nullptr) << error;
    EXPECT_TRUE(fs::exists(c.expected + "/" + SharedLockFileName(kDevice)));
  }
}

}  // namespace
}  // namespace kvr
