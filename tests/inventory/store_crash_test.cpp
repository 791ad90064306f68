// A program killed (SIGKILL) while it records into the site store: the database opens afterwards,
// passes SQLite's integrity check and holds every result whose recording had returned.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <set>
#include <string>

#include "inventory/site_store.h"
#include "inventory/sqlite_db.h"
#include "inventory/store_file.h"
#include "tests/inventory/store_test_support.h"
#include "tests/kvrctl/link_reply_builder.h"

namespace kvr::inventory {
namespace {

#ifndef _WIN32

// The child: records results one after the other and, after each returns, writes its number to
// `report`. It never ends by itself.
[[noreturn]] void RecordUntilKilled(const std::filesystem::path& path, int report) {
  SiteStore store(path);
  const Site site = *store.FindSite("Plant");
  const int64_t job_id = store.StartJob(site.id, "info", nlohmann::json::array(), {});
  for (uint32_t i = 0;; ++i) {
    kvr::testing::LinkFields f;
    f.mac = {0x02,
             0x5E,
             0x91,
             static_cast<uint8_t>(i >> 16),
             static_cast<uint8_t>(i >> 8),
             static_cast<uint8_t>(i)};
    f.address = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                 static_cast<uint8_t>(i)};
    f.location = "Hall " + std::to_string(i);
    fleet::Job job;
    job.address = (10u << 24) | i;
    job.link = ParseLinkReply(kvr::testing::BuildLinkReply(f));
    store.RecordResult(site.id, job_id, job, "info");
    const std::string line = std::to_string(i) + "\n";
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  }
}

TEST(StoreCrash, AKilledWriterLeavesEveryCommittedResult) {
  kvr::testing::ScratchFolder folder;
  const auto path = folder.path() / "kvr" / kStoreFileName;
  { SiteStore(path).AddSite("Plant", {"10.0.0.0/8"}, std::nullopt, ""); }

  // Killed at a different point of a recording each round.
  for (int round = 0; round < 3; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      RecordUntilKilled(path, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string reported;
    const size_t wanted = 40 + static_cast<size_t>(round) * 17;
    size_t lines = 0;
    for (int waits = 0; waits < 400 && lines < wanted; ++waits) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      reported.append(buffer, static_cast<size_t>(got));
      lines = static_cast<size_t>(std::count(reported.begin(), reported.end(), '\n'));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    // What it reported after the last read, too: each line is a result whose commit returned.
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      reported.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    ASSERT_GE(lines, wanted) << "the writer recorded too little: " << reported;

    SqliteDb db(StorePathText(path), false);
    Statement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
    std::set<std::string> kept;
    Statement rows(db, "SELECT address FROM job_results WHERE job_id = (SELECT MAX(id) FROM jobs)");
    while (rows.Step()) kept.insert(rows.Text(0));
    size_t committed = 0;
    for (size_t at = 0, end; (end = reported.find('\n', at)) != std::string::npos; at = end + 1) {
      const uint32_t i = static_cast<uint32_t>(std::stoul(reported.substr(at, end - at)));
      const std::string address = "10." + std::to_string((i >> 16) & 255) + "." +
                                  std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
      EXPECT_TRUE(kept.count(address)) << address << " was committed and is gone";
      ++committed;
    }
    // At most the one result under way when the kill came is there without its report.
    EXPECT_LE(kept.size(), committed + 1);
  }
  // And the store opens as ever.
  SiteStore store(path);
  EXPECT_EQ(store.Sites().size(), 1u);
}

#endif

}  // namespace
}  // namespace kvr::inventory
