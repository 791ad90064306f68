#pragma once
// A site as a document, to move it between PCs: `kvrctl site export` writes it, `kvrctl site
// import` and the dashboard read it back. The document is JSON with a format name and a version:
//
//   {"format": "kvr-site", "version": 1,
//    "site": {"name", "ranges", "adapter", "notes"},
//    "devices": [{"mac", "name", "tags", "expected", "first_seen", "last_seen", "address",
//                 "model_code", "firmware", "settings": {FIELD: VALUE},
//                 "replaced_by", "replaced",    <- the board that took its place, when
//                 "replaced_job", "events": [...]}],   <- with the history only
//    "jobs": [...]}                             <- with the history only
//
// Times are UTC texts to the millisecond ("2027-01-02T13:00:00.250Z"); jobs are numbered within
// the document (1, 2, ...), and the events name them by that number. The settings are the ones
// the store keeps, which are no secret; a document with any other setting is refused, so a key
// can neither leave nor enter this way.
//
// A document read from a file or a request is untrusted: ParseSiteDocument checks every type,
// size and syntax before anything is written, and the store writes an accepted one in one
// transaction (SiteStore::ImportSite).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/site_store.h"

namespace kvr::inventory {

inline constexpr const char* kSiteDocumentFormat = "kvr-site";
inline constexpr int kSiteDocumentVersion = 1;

// What a document may hold at most.
inline constexpr size_t kMaxSiteDocumentBytes = 64u << 20;
inline constexpr size_t kMaxSiteNameBytes = 128;
inline constexpr size_t kMaxDeviceNameBytes = 128;
inline constexpr size_t kMaxTagBytes = 64;
inline constexpr size_t kMaxTags = 32;
inline constexpr size_t kMaxNotesBytes = 4096;
inline constexpr size_t kMaxSiteRanges = 64;
inline constexpr size_t kMaxSiteDevices = 10000;
inline constexpr size_t kMaxDocumentJobs = 100000;
inline constexpr size_t kMaxDocumentEvents = 1000000;
inline constexpr size_t kMaxDocumentResults = 1000000;

// Why a name or tag the user gives cannot be kept, or nothing: it must be UTF-8 of at most
// `max_bytes` bytes without control characters (C0, DEL, C1), which would forge lines on a
// terminal or in a table. Notes may hold line breaks and tabs (`multiline`).
std::optional<std::string> LabelProblem(std::string_view text, size_t max_bytes,
                                        bool multiline = false);

// Milliseconds since 1970 as "2027-01-02T13:00:00.250Z", and back (seconds without a fraction
// are taken too); nothing for any other text.
std::string UtcMillisText(int64_t ms);
std::optional<int64_t> ParseUtcMillisText(std::string_view text);

struct TransferDevice {
  SiteDevice device;  // its `location` is one of the settings; `replaced_by` a MAC
  std::vector<std::pair<std::string, std::string>> settings;  // by field name, ascending
  std::optional<int64_t> replaced_job;  // the job that restored it onto its replacement
};

struct TransferResult {
  std::string address;
  std::optional<std::string> mac;
  bool ok = false;
  nlohmann::json result;
  int64_t at_ms = 0;
};

struct TransferJob {
  int64_t number = 0;  // within the document
  std::string kind;
  nlohmann::json targets;
  nlohmann::json options;
  int64_t started_ms = 0;
  std::optional<int64_t> ended_ms;
  std::string state;
  std::vector<TransferResult> results;
};

struct TransferEvent {
  std::string mac;
  int64_t at_ms = 0;
  std::optional<int64_t> job;      // the job that made the change (a number of the document)
  std::optional<int64_t> seen_by;  // the look that saw it
  std::string kind;
  std::string field;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// A site with its devices and, when `history`, the jobs and events that name them.
struct SiteSnapshot {
  Site site;
  std::vector<TransferDevice> devices;  // by MAC, ascending
  bool history = false;
  std::vector<TransferJob> jobs;      // by number, ascending
  std::vector<TransferEvent> events;  // by device, then in the order they happened
};

// The document of a snapshot, its keys in the order above, and the text `kvrctl site export`
// writes (indented, one newline at its end).
nlohmann::ordered_json SiteDocument(const SiteSnapshot& snapshot);
std::string SiteDocumentText(const SiteSnapshot& snapshot);

// The snapshot a document describes, or nothing with the reason (one line, naming where in the
// document the problem is).
std::optional<SiteSnapshot> ParseSiteDocument(const nlohmann::json& document, std::string* error);
std::optional<SiteSnapshot> ParseSiteDocumentText(std::string_view text, std::string* error);

}  // namespace kvr::inventory
