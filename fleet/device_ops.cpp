#include "fleet/device_ops.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include "fleet/device_lock.h"
#include "protocol/config_files.h"
#include "protocol/model_table.h"
#include "protocol/replies.h"
#include "protocol/text.h"
#include "protocol/validators.h"

namespace kvr::fleet {

namespace {

// `complete_at` has to be the reply's true length: the wait ends at that many bytes, and a length
// set too high would leave the request waiting out kReplySettleMs.
ExchangeRequest Request(uint32_t address, Bytes frame, size_t complete_at) {
  ExchangeRequest r;
  r.address = address;
  r.port = DevicePort;
  r.data = std::move(frame);
  r.expect_reply = true;
  r.complete_at = complete_at;
  r.settle_ms = kReplySettleMs;
  r.max_reply = 512;  // the setup page's reply buffer
  return r;
}

ExchangeRequest SendOnly(uint32_t address, Bytes data, size_t chunk_size) {
  ExchangeRequest r;
  r.address = address;
  r.port = DevicePort;
  r.data = std::move(data);
  r.expect_reply = false;
  r.chunk_size = chunk_size;
  return r;
}

Step Pause(int ms) {
  Step s;
  s.what = "pause";
  s.is_pause = true;
  s.pause_ms = ms;
  return s;
}

// A step of an operation's plan (protocol/operations.h) as a step of a job, named `what`.
Step FromPlan(OperationStep planned, const std::string& what) {
  Step s;
  switch (planned.kind) {
    case OperationStep::Kind::kPause:
      return Pause(planned.pause_ms);
    case OperationStep::Kind::kSend:
      s.request = SendOnly(0, std::move(planned.bytes), 0);
      break;
    case OperationStep::Kind::kRaw:
      s.request = SendOnly(0, std::move(planned.bytes), kRawChunkSize);
      s.request.shared_data = std::move(planned.shared);
      break;
    case OperationStep::Kind::kRequest:
      s.request = Request(0, std::move(planned.bytes), planned.reply_length);
      break;
  }
  s.what = what;
  return s;
}

std::string Failure(const std::string& what, const ExchangeResult& r) {
  switch (r.status) {
    case ExchangeStatus::kRefused:
    case ExchangeStatus::kConnectFailed:
      return what + ": not reachable (" + r.error + ")";
    default:
      return what + ": " + r.error;
  }
}

// A status reply; a refusal is sent again a few times, as the setup page's re-send does.
Judge AckJudge(std::string what, bool resend_refused) {
  auto refusals = std::make_shared<int>(0);
  return [what, resend_refused, refusals](Job&, const ExchangeResult& r, int64_t) {
    if (!r.ok()) return Verdict::Fail(Failure(what, r));
    const ReplyCheck check = CheckStatusReply(r.reply);
    if (check == ReplyCheck::kNoMagic)
      return Verdict::Fail(what + ": reply without the frame magic");
    if (check == ReplyCheck::kAccepted) return Verdict::Next();
    if (resend_refused && ++*refusals <= kRefusalRetries) return Verdict::Retry(0);
    return Verdict::Fail(what + ": refused by the device (status " +
                         std::to_string(ReplyByte(r.reply, 5)) + ")");
  };
}

// Replies of which only the magic is looked at (Wi-Fi mode, web key).
Judge MagicJudge(std::string what) {
  return [what](Job&, const ExchangeResult& r, int64_t) {
    if (!r.ok()) return Verdict::Fail(Failure(what, r));
    if (CheckMagicReply(r.reply) == ReplyCheck::kNoMagic) {
      return Verdict::Fail(what + ": reply without the frame magic");
    }
    return Verdict::Next();
  };
}

using OnLink = std::function<Verdict(Job&, const DeviceInfo&)>;

Step LinkStep(OnLink on_link) {
  Step s;
  s.what = "link";
  s.request = Request(0, BuildLink(), ReplyLength(CMD_LINK));
  auto attempts = std::make_shared<int>(0);
  s.judge = [on_link, attempts](Job& job, const ExchangeResult& r, int64_t) {
    if (r.status == ExchangeStatus::kConnectFailed || r.status == ExchangeStatus::kRefused) {
      return Verdict::Fail("not reachable (" + r.error + ")");
    }
    // The whole record or nothing: settings the user leaves out are written back from it, and a
    // cut reply would turn a key into a shorter one.
    const bool whole = r.reply.size() >= kLinkReplyLength;
    if (r.ok() && whole) {
      const ReplyCheck check = CheckLinkReply(r.reply, job.address);
      if (check == ReplyCheck::kOtherDevice) {
        return Verdict::Fail("link: the device reports the address " +
                             ParseLinkReply(r.reply).AddressText() + "; nothing read or changed");
      }
      if (check == ReplyCheck::kAccepted) {
        job.link = ParseLinkReply(r.reply);
        return on_link ? on_link(job, *job.link) : Verdict::Next();
      }
    }
    if (++*attempts <= kLinkRetries) return Verdict::Retry(kLinkRetryMs);
    if (!r.ok()) return Verdict::Fail("link: " + r.error);
    if (!whole) {
      return Verdict::Fail("link: the reply ended after " + std::to_string(r.reply.size()) +
                           " of " + std::to_string(kLinkReplyLength) + " bytes");
    }
    return Verdict::Fail("link: the device did not accept the link request");
  };
  return s;
}

// A file's data went out and the device kept the connection: "ok". A device that took another
// connection (another PC's) for the file reads this one as a request and closes or resets it:
// the write is "not confirmed", never "ok".
Judge DeliveryJudge(std::string what) {
  return [what](Job&, const ExchangeResult& r, int64_t) {
    if (r.ok()) return Verdict::Next();
    if (r.status == ExchangeStatus::kNotConfirmed) {
      return Verdict::Fail(what + ": not confirmed (" + r.error + ")");
    }
    return Verdict::Fail(Failure(what, r));
  };
}

// A delete: a refused one leaves the device without the file all the same when it had none.
Judge DeleteJudge(std::string what, std::string file) {
  return [what, file](Job& job, const ExchangeResult& r, int64_t) {
    if (!r.ok()) return Verdict::Fail(Failure(what, r));
    const ReplyCheck check = CheckStatusReply(r.reply);
    if (check == ReplyCheck::kNoMagic) {
      return Verdict::Fail(what + ": reply without the frame magic");
    }
    if (check == ReplyCheck::kRefused) job.notes.push_back("the device did not delete " + file);
    return Verdict::Next();
  };
}

// The steps of a plan as a job's steps: each named as it is reported, judged as its reply (or
// its delivery) wants.
std::vector<Step> StepsOf(OperationPlan plan) {
  std::vector<Step> steps;
  std::string file;  // the file whose header went last
  for (OperationStep& planned : plan) {
    const uint8_t command = StepCommand(planned);
    std::string what;
    if (command == CMD_WRITE_FILE) file = StepPath(planned);
    switch (command) {
      case CMD_DELETE_FILE:
        what = "delete " + StepPath(planned);
        break;
      case CMD_SET_WEB_KEY:
        what = "set web key";
        break;
      case CMD_SET_WIFI_MODE:
        what = "set Wi-Fi mode";
        break;
      case CMD_REBOOT:
        what = "reboot";
        break;
      case CMD_LOCATE:
        what = "locate";
        break;
      case CMD_RESET_DEFAULT:
        what = "reset to defaults";
        break;
      default:
        what = "write " + file;
        break;
    }
    const std::string path = StepPath(planned);
    const bool data = planned.kind == OperationStep::Kind::kRaw;
    steps.push_back(FromPlan(std::move(planned), what));
    Step& step = steps.back();
    if (step.is_pause) continue;
    if (data) {
      step.continues = true;  // a header's data is never left out
      step.is_upload = true;  // every file's data counts as upload progress
      step.request.confirm_delivery = true;
      step.request.close_refuses = true;
      step.request.settle_ms = kDeliveryGraceMs;
      step.judge = DeliveryJudge(step.what);
      continue;
    }
    switch (command) {
      case CMD_DELETE_FILE:
        step.judge = DeleteJudge(step.what, path);
        break;
      case CMD_SET_WEB_KEY:
      case CMD_SET_WIFI_MODE:
        step.judge = MagicJudge(step.what);
        break;
      case CMD_REBOOT:
      case CMD_LOCATE:
        step.judge = AckJudge(step.what, true);
        break;
      case CMD_RESET_DEFAULT:
        step.judge = AckJudge(step.what, false);
        break;
      default:
        break;  // a header: sent is enough
    }
  }
  return steps;
}

Job JobWith(uint32_t address, Step first) {
  Job job;
  job.address = address;
  job.steps.push_back(std::move(first));
  return job;
}

void Append(Job& job, std::vector<Step> steps) {
  for (Step& s : steps) {
    if (!s.is_pause) s.request.address = job.address;
    if (s.is_upload) job.upload_total += s.request.payload().size();
    job.steps.push_back(std::move(s));
  }
}

// Stops a job where it is, with what it did and what it did not do.
void Interrupt(Job& job) {
  std::vector<std::string> left;
  for (const Step& s : job.steps) {
    // Pauses are skipped and neighbours with the same name are merged, so the error reads like
    // "interrupted after link, write A; not done: write B".
    if (!s.is_pause && (left.empty() || left.back() != s.what)) left.push_back(s.what);
  }
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  job.interrupted = true;
  job.failed = true;
  if (job.completed.empty()) {
    job.error = "interrupted before anything was sent";
  } else {
    job.error = "interrupted after " + list(job.completed);
    if (!left.empty()) job.error += "; not done: " + list(left);
  }
  job.steps.clear();
}

// The one request of an action's plan (locate, reboot, reset to defaults).
Step ActionStep(const OperationPlan& plan) {
  return StepsOf(plan).front();
}

// A link, then one action.
Job ActionJob(uint32_t address, Step action) {
  // The action is held by value inside the judge, since it is appended only once the link has been
  // accepted, after this function has returned.
  return JobWith(address, LinkStep([action](Job& job, const DeviceInfo&) {
                   Append(job, {action});
                   return Verdict::Next();
                 }));
}

}  // namespace

std::string ShortModelName(uint8_t code) {
  const ModelRow& row = LookupModel(code);
  if (row.code != code) return "model 0x" + Hex2(code);  // a code the table does not know
  const std::string_view name = row.list_name.substr(0, row.list_name.find('['));
  return std::string(name);
}

// "0xB0", "B0", "176" or a model's name ("kVR-M410", "kvr-m410[4DI/3DO]").
std::optional<uint8_t> ModelCodeOf(const std::string& word) {
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const ModelRow& row : ModelTable) {
    if (row.code == ModelTable.back().code) continue;  // the row of every other code
    if (lower(word) == lower(ShortModelName(row.code)) || lower(word) == lower(row.list_name)) {
      return row.code;
    }
  }
  const auto number = StrToInt(word);  // 176, 0xB0
  if (number && *number >= 0 && *number <= 255) return static_cast<uint8_t>(*number);
  if (word.size() == 2) {
    const auto hex = StrToInt("0x" + word);
    if (hex && *hex >= 0 && *hex <= 255) return static_cast<uint8_t>(*hex);
  }
  return std::nullopt;
}

// "MAJOR.MINOR", each 0-255.
std::optional<std::pair<uint8_t, uint8_t>> ParseFirmwareVersion(const std::string& text) {
  const std::string t = text.starts_with("V") || text.starts_with("v") ? text.substr(1) : text;
  const size_t dot = t.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == t.size()) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != dot && !std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  }
  const int major = std::stoi(t.substr(0, std::min<size_t>(dot, 4)));
  const int minor = std::stoi(t.substr(dot + 1, 4));
  if (major > 255 || minor > 255) return std::nullopt;
  return std::pair{static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
}

namespace {

// Pauses at the front of a job start counting at `now`.
void TakePauses(Job& job, int64_t now) {
  while (!job.failed && !job.steps.empty() && job.steps.front().is_pause) {
    job.not_before = std::max(job.not_before, now + job.steps.front().pause_ms);
    job.steps.pop_front();
  }
}

// The job's front step with its result: on to the next step, the same again later, or the end.
void JudgeFrontStep(Job& job, const ExchangeResult& result, int64_t now) {
  Step& step = job.steps.front();
  Verdict v;
  if (step.judge) {
    // The judge may append steps; keep it alive while it runs.
    Judge judge = step.judge;
    v = judge(job, result, now);
  } else if (!result.ok()) {
    v = Verdict::Fail(Failure(step.what, result));
  }
  switch (v.kind) {
    case Verdict::Kind::kNext: {
      if (job.completed.empty() || job.completed.back() != step.what) {
        job.completed.push_back(step.what);
      }
      // The pause after a transfer counts from when the device had all of it: the time a
      // delivery's connection was kept open after that overlaps the pause.
      const bool delivered = step.request.confirm_delivery && result.ok();
      job.steps.pop_front();
      TakePauses(job, delivered ? now - result.acknowledged_ms_before : now);
      break;
    }
    case Verdict::Kind::kRetry:
      job.not_before = now + v.retry_after_ms;
      break;
    case Verdict::Kind::kFail:
      job.failed = true;
      job.error = v.error;
      job.steps.clear();
      break;
  }
}

}  // namespace

struct JobRunner::JobQueue {
  std::vector<size_t> active;
  std::deque<size_t> waiting;  // not started yet, in order
};

// The requests under way, by their stream tickets: whose front step each is, and how many of the
// job's upload bytes went out before it.
struct JobRunner::InFlight {
  struct Sent {
    size_t job = 0;
    size_t uploaded_before = 0;
  };
  std::map<size_t, Sent> by_ticket;
  std::set<size_t> jobs;
};

void JobRunner::StopJobs(std::vector<Job>& jobs, JobQueue& queue, const InFlight& flight,
                         const RunObserver& observer) {
  for (size_t j : queue.waiting) {
    Interrupt(jobs[j]);
    if (observer.on_finished) observer.on_finished(j);
  }
  queue.waiting.clear();
  for (size_t j : queue.active) {
    // A job whose request is under way stops once it has its result.
    if (flight.jobs.contains(j)) continue;
    if (!jobs[j].done() && !jobs[j].steps.front().continues) Interrupt(jobs[j]);
  }
}

bool JobRunner::StartWaiting(std::vector<Job>& jobs, JobQueue& queue, size_t limit, int64_t now) {
  bool blocked = false;  // a job waits for its device
  for (auto it = queue.waiting.begin(); it != queue.waiting.end() && queue.active.size() < limit;) {
    if (locks_ && !locks_->TryLock(jobs[*it].address)) {
      blocked = true;
      ++it;
      continue;
    }
    jobs[*it].not_before = now;
    jobs[*it].pauses = pauses_;
    TakePauses(jobs[*it], now);
    queue.active.push_back(*it);
    it = queue.waiting.erase(it);
  }
  return blocked;
}

void JobRunner::EndFinished(std::vector<Job>& jobs, JobQueue& queue, const RunObserver& observer) {
  for (auto it = queue.active.begin(); it != queue.active.end();) {
    if (jobs[*it].done()) {
      if (locks_) locks_->Unlock(jobs[*it].address);
      if (observer.on_finished) observer.on_finished(*it);
      it = queue.active.erase(it);
    } else {
      ++it;
    }
  }
}

void JobRunner::Send(std::vector<Job>& jobs, size_t j, ExchangeStream& stream, InFlight& flight,
                     const RunObserver& observer) {
  const Job& job = jobs[j];
  const Step& step = job.steps.front();
  if (observer.on_step) observer.on_step(j, step.what);
  // Upload progress counts the bytes of a job's earlier upload steps as well.
  size_t remaining = 0;
  for (const Step& s : job.steps) {
    if (s.is_upload) remaining += s.request.payload().size();
  }
  // The step stays at the front, untouched, until its result is judged.
  const size_t ticket = stream.Add(step.request);
  flight.by_ticket[ticket] = {j, job.upload_total - remaining};
  flight.jobs.insert(j);
}

void JobRunner::Run(std::vector<Job>& jobs, int parallel, const RunObserver& observer) {
  const size_t limit = static_cast<size_t>(std::max(parallel, 1));
  JobQueue queue;
  for (size_t j = 0; j < jobs.size(); ++j) queue.waiting.push_back(j);
  for (Job& job : jobs) {
    for (Step& s : job.steps) {
      if (!s.is_pause) s.request.address = job.address;
    }
  }
  InFlight flight;
  ExchangeObserver eo;
  if (observer.on_upload) {
    eo.on_progress = [&](size_t ticket, size_t written) {
      const auto it = flight.by_ticket.find(ticket);
      if (it == flight.by_ticket.end()) return;
      const Job& job = jobs[it->second.job];
      if (job.steps.front().is_upload) {
        observer.on_upload(it->second.job, it->second.uploaded_before + written, job.upload_total);
      }
    };
  }
  // Each job's next request goes out as soon as it is due, whatever the others wait for.
  const auto stream = exchanger_.OpenStream(static_cast<int>(limit), timeouts_, eo);

  bool stopping = false;
  for (;;) {
    int64_t now = clock_.NowMs();
    if (!stopping && observer.should_stop && observer.should_stop()) stopping = true;
    if (stopping) StopJobs(jobs, queue, flight, observer);
    const bool blocked = StartWaiting(jobs, queue, limit, now);
    EndFinished(jobs, queue, observer);
    if (queue.active.empty()) {
      if (queue.waiting.empty()) break;
      if (blocked) clock_.SleepMs(kBusyDevicePollMs);
      continue;
    }

    int64_t earliest = INT64_MAX;
    for (size_t j : queue.active) {
      if (flight.jobs.contains(j)) continue;
      if (jobs[j].not_before <= now) {
        Send(jobs, j, *stream, flight, observer);
      } else {
        earliest = std::min(earliest, jobs[j].not_before);
      }
    }
    // Until the next job is due (or a busy device is looked at again, or a stop is asked for).
    int64_t wait = earliest == INT64_MAX ? kLongestResultWaitMs : earliest - now;
    if (blocked) wait = std::min<int64_t>(wait, kBusyDevicePollMs);
    if (stream->Pending() == 0) {
      clock_.SleepMs(static_cast<int>(wait));
      continue;
    }
    wait = std::min<int64_t>(wait, kLongestResultWaitMs);
    auto results = stream->Collect(static_cast<int>(wait));
    now = clock_.NowMs();
    for (auto& [ticket, result] : results) {
      const auto it = flight.by_ticket.find(ticket);
      if (it == flight.by_ticket.end()) continue;
      const size_t j = it->second.job;
      flight.by_ticket.erase(it);
      flight.jobs.erase(j);
      JudgeFrontStep(jobs[j], result, now);
    }
  }
}

namespace {

// The reboot's request (a reboot, a new Wi-Fi mode), noting when the device took it in
// `replied_at`.
Step NotingReply(Step step, std::shared_ptr<int64_t> replied_at) {
  step.judge = [judge = step.judge, what = step.what, replied_at](Job& j, const ExchangeResult& r,
                                                                  int64_t now) {
    const Verdict v =
        judge ? judge(j, r, now) : (r.ok() ? Verdict::Next() : Verdict::Fail(Failure(what, r)));
    if (v.kind == Verdict::Kind::kNext) *replied_at = now;
    return v;
  };
  return step;
}

// The device is away while it starts anew; ask until it answers or the window ends, quickly at
// first (each attempt's connection kept short, so that a device coming back is seen at once), then
// slowly. An answer counts only once the device is back (see kRelinkNotBackBeforeMs), counted from
// `rebooted_at`, the reboot's reply. `on_back` judges the new record; `on_silent` is the verdict
// when the window ends without an answer.
Step RelinkStep(int window_ms, std::shared_ptr<const int64_t> rebooted_at,
                std::function<Verdict(Job&, const DeviceInfo&)> on_back,
                std::function<Verdict(Job&)> on_silent) {
  Step relink;
  relink.what = "link after reboot";
  relink.request = Request(0, BuildLink(), ReplyLength(CMD_LINK));
  relink.request.connect_ms = kRelinkQuickConnectMs;
  auto started = std::make_shared<int64_t>(-1);
  auto seen_away = std::make_shared<bool>(false);
  relink.judge = [started, seen_away, rebooted_at, window_ms, on_back, on_silent](
                     Job& j, const ExchangeResult& r, int64_t now) {
    if (*started < 0) *started = now;
    const int64_t reboot_reply = *rebooted_at >= 0 ? *rebooted_at : *started;
    const int64_t trusted_from = reboot_reply + kRelinkNotBackBeforeMs;
    // The window never ends before a device that stays up counts as back.
    const int64_t deadline = std::max(*started + window_ms, trusted_from);
    const bool quick = now - *started < kRelinkQuickPhaseMs;
    // The next attempt, which the runner sends once this result is judged.
    auto again = [&] {
      j.steps.front().request.connect_ms = quick ? kRelinkQuickConnectMs : 0;
      return Verdict::Retry(quick ? kRelinkQuickPollMs : kRelinkSlowPollMs);
    };
    if (!r.ok()) *seen_away = true;
    if (r.ok() && CheckLinkReply(r.reply, j.address) == ReplyCheck::kAccepted) {
      // Possibly the record from before the reboot, given once more before the device went down.
      if (!*seen_away && now < trusted_from) return again();
      const DeviceInfo after = ParseLinkReply(r.reply);
      j.relink = after;
      if (!on_back) return Verdict::Next();
      // A record that does not show the change yet is read again while the window lasts.
      Verdict v = on_back(j, after);
      if (v.kind == Verdict::Kind::kFail && now < deadline) return again();
      return v;
    }
    if (now < deadline) return again();
    return on_silent(j);
  };
  return relink;
}

}  // namespace

Job MakeInfoJob(uint32_t address) {
  // With an empty callback the link step is the whole job, and the result is the record left in
  // `link`.
  return JobWith(address, LinkStep({}));
}

Job MakeLocateJob(uint32_t address) {
  return ActionJob(address, ActionStep(PlanLocate()));
}

Job MakeRebootJob(uint32_t address) {
  return ActionJob(address, ActionStep(PlanReboot()));
}

Job MakeResetJob(uint32_t address) {
  return ActionJob(address, ActionStep(PlanResetDefault()));
}

namespace {

// Access point: the key (or its deletion) when the key type or key changes, then the SSID when
// it changes. False, with the reason, when the key type and the key together are not valid.
bool PlanAccessPointChange(const ChangeSet& c, const DeviceInfo& info,
                           const OperationPauses& pauses, OperationPlan* plan, std::string* error) {
  std::optional<KeySetting> key;
  const std::string key_text = c.ap_key.value_or(info.ap_key);
  if (c.ap_key_type || c.ap_key) {
    const uint8_t type = c.ap_key_type.value_or(ApKeyTypeOf(info.ap_key_type));
    if (type != kKeyTypeOpen && !IsValidKey(key_text)) {
      if (error) *error = "access point: the device's key is not valid for WPA; give a key";
      return false;
    }
    key = KeySetting{type, key_text};
  }
  *plan = PlanAccessPoint(
      key, c.ap_ssid ? std::optional<std::string_view>(*c.ap_ssid) : std::nullopt, pauses);
  return true;
}

// Station: the key (or its deletion) when the key type or key changes, the key type when it
// changes, the SSID when it changes. False as for the access point.
bool PlanStationChange(const ChangeSet& c, const DeviceInfo& info, const OperationPauses& pauses,
                       OperationPlan* plan, std::string* error) {
  const uint8_t type = c.sta_key_type.value_or(StaKeyTypeOf(info.sta_key_type));
  // The editor ignores a key under the open type; a key given on its own is meant to be used.
  if (c.sta_key && type == kKeyTypeOpen) {
    if (error) *error = "station: the device's key type is open; give --sta-key-type with the key";
    return false;
  }
  std::optional<KeySetting> key;
  std::optional<uint8_t> key_type;
  const std::string key_text = c.sta_key.value_or(info.sta_key);
  if (c.sta_key_type || c.sta_key) {
    if (type != kKeyTypeOpen && !IsValidKey(key_text)) {
      if (error) {
        *error =
            "station: the device's key does not fit key type " + KeyTypeName(type) + "; give a key";
      }
      return false;
    }
    key = KeySetting{type, key_text};
    if (c.sta_key_type) key_type = type;
  }
  *plan =
      PlanStation(key, key_type,
                  c.sta_ssid ? std::optional<std::string_view>(*c.sta_ssid) : std::nullopt, pauses);
  return true;
}

}  // namespace

std::optional<std::vector<Step>> PlanChanges(const ChangeSet& c, const DeviceInfo& info,
                                             std::string* error, const OperationPauses& pauses) {
  OperationPlan access_point;
  OperationPlan station;
  if (c.TouchesAccessPoint() && !PlanAccessPointChange(c, info, pauses, &access_point, error)) {
    return std::nullopt;
  }
  if (c.TouchesStation() && !PlanStationChange(c, info, pauses, &station, error)) {
    return std::nullopt;
  }
  OperationPlan static_address;
  if (c.static_address) {
    static_address = PlanStaticAddress(c.static_address->address, c.static_address->mask,
                                       c.static_address->gateway, pauses);
  } else if (c.delete_static) {
    static_address = PlanStaticAddressOff();
  }
  OperationPlan last;
  // Last, since the device reboots as soon as it takes the new mode.
  if (c.wifi_mode) {
    last = PlanWifiMode(*c.wifi_mode);
  } else if (c.reboot) {
    last = PlanReboot();
  }
  return StepsOf(
      PlanFileSequence({access_point, station, static_address,
                        c.modbus_port ? PlanModbusPort(*c.modbus_port, pauses) : OperationPlan{},
                        c.location ? PlanLocation(*c.location, pauses) : OperationPlan{},
                        c.web_key ? PlanWebKey(*c.web_key) : OperationPlan{}, last},
                       pauses));
}

namespace {

// After the reboot: every written field read back from the new record.
Verdict CheckWritten(Job& job, const ChangeSet& written, const DeviceInfo& after) {
  ChangeSet readable = written;
  readable.web_key.reset();  // the record does not carry it
  readable.reboot = false;
  const DeviceDiff left = DiffWithRecord(readable, after);
  if (left.Unchanged()) {
    job.verified = true;
    return Verdict::Next();
  }
  std::string why;
  for (const FieldChange& f : left.fields) {
    why +=
        (why.empty() ? "" : ", ") +
        (f.secret ? f.field + " is still the old one"
                  : f.field + " is still " +
                        (f.field == "location" || f.field.ends_with("ssid") ? "\"" + f.before + "\""
                                                                            : f.before));
  }
  return Verdict::Fail("not applied: " + why);
}

}  // namespace

Job MakeSetJob(uint32_t address, const ChangeSet& changes,
               const std::optional<std::array<uint8_t, 6>>& expected_mac,
               const SetOptions& options) {
  return JobWith(
      address, LinkStep([changes, expected_mac, options](Job& job, const DeviceInfo& info) {
        if (expected_mac && *expected_mac != info.mac) {
          return Verdict::Fail("the device reports MAC " + info.MacText() + ", expected " +
                               MacText(*expected_mac) + "; nothing changed");
        }
        DeviceDiff diff = DiffWithRecord(changes, info);
        job.diff = diff.fields;
        job.dry_run = options.dry_run;
        if (diff.Unchanged()) return Verdict::Next();
        std::string error;
        auto steps = PlanChanges(diff.changes, info, &error, job.pauses);
        if (!steps) return Verdict::Fail(error + "; nothing changed");
        if (options.dry_run) return Verdict::Next();
        const ChangeSet& c = diff.changes;
        const bool reboots = c.wifi_mode || c.reboot;
        if (reboots) {
          // The plan ends with the request that reboots the device.
          auto rebooted_at = std::make_shared<int64_t>(-1);
          steps->back() = NotingReply(std::move(steps->back()), rebooted_at);
          steps->push_back(Pause(options.relink_delay_ms));
          const int window_ms = options.relink_window_ms;
          const bool new_mode = c.wifi_mode.has_value();
          steps->push_back(RelinkStep(
              window_ms, rebooted_at,
              [c](Job& j, const DeviceInfo& after) { return CheckWritten(j, c, after); },
              [window_ms, new_mode](Job& j) {
                // A device in another Wi-Fi mode may well be on another network.
                j.notes.push_back(
                    std::string(new_mode ? "rebooted into the new Wi-Fi mode" : "rebooted") +
                    "; no answer within " + std::to_string(window_ms / 1000) +
                    " s, so not verified");
                return Verdict::Next();
              }));
        } else {
          job.pending_reboot = TakesEffectAtReboot(c);
        }
        Append(job, std::move(*steps));
        return Verdict::Next();
      }));
}

namespace {

// The image went out whole, or the update ends here.
Judge UploadJudge(size_t image_size) {
  return [image_size](Job&, const ExchangeResult& r, int64_t) {
    if (r.ok()) return Verdict::Next();
    return Verdict::Fail("upload: the transfer of the image (" + std::to_string(image_size) +
                         " bytes) was cut off (" + r.error + "); not verified, not rebooted");
  };
}

// The device's sum of the image must be the image's own; a refusal is asked again a few times.
Judge VerifyJudge(uint64_t sum) {
  auto refusals = std::make_shared<int>(0);
  return [sum, refusals](Job&, const ExchangeResult& r, int64_t) {
    if (!r.ok()) return Verdict::Fail(Failure("verify", r) + "; not rebooted");
    const ReplyCheck check = CheckVerifyReply(r.reply, sum);
    if (check == ReplyCheck::kNoMagic || check == ReplyCheck::kOtherCommand) {
      return Verdict::Fail("verify: unexpected reply; not rebooted");
    }
    if (check == ReplyCheck::kRefused) {
      if (++*refusals <= kRefusalRetries) return Verdict::Retry(0);
      return Verdict::Fail("verify: refused by the device; not rebooted");
    }
    if (check == ReplyCheck::kMismatch) {
      const VerifyReply v = ParseVerifyReply(r.reply);
      return Verdict::Fail("verification failed: the device computed " + Hex8(v.checksum) +
                           ", the image sums to " + Hex8(static_cast<uint32_t>(sum)) +
                           "; not rebooted");
    }
    return Verdict::Next();
  };
}

}  // namespace

Job MakeFirmwareJob(uint32_t address, std::shared_ptr<const std::vector<uint8_t>> image,
                    const FirmwareOptions& options) {
  return JobWith(
      address, LinkStep([image, options](Job& job, const DeviceInfo& info) {
        const auto& models = options.for_models;
        if (!models.empty() &&
            std::find(models.begin(), models.end(), info.device_type_code) == models.end()) {
          std::string names;
          for (size_t i = 0; i < models.size(); ++i) {
            names += (i == 0                   ? ""
                      : i + 1 == models.size() ? " or "
                                               : ", ") +
                     ShortModelName(models[i]);
          }
          return Verdict::Fail("image is for " + names + "; " + Ipv4Text(job.address) + " is " +
                               ShortModelName(info.device_type_code) + "; nothing sent");
        }
        if (options.version && !options.force &&
            *options.version == std::pair{info.firmware_major, info.firmware_minor}) {
          job.up_to_date = true;  // nothing to send
          return Verdict::Next();
        }
        const bool known = LookupModel(info.device_type_code).known_model;
        // Header, pause, upload, pause, verify: the plan's steps under the names they
        // are reported by.
        OperationPlan plan = PlanFirmwareUpdate(image, known, job.pauses);
        const std::array<const char*, 5> names{"firmware header", "pause", "upload", "pause",
                                               "verify"};
        std::vector<Step> steps;
        for (size_t i = 0; i < plan.size(); ++i) {
          steps.push_back(FromPlan(std::move(plan[i]), names.at(i)));
        }
        Step& upload = steps[2];
        upload.is_upload = true;
        upload.request.confirm_delivery = true;
        upload.request.settle_ms = kDeliveryGraceMs;
        upload.continues = true;
        upload.judge = UploadJudge(image->size());
        steps.back().judge = VerifyJudge(ImageSum(*image));

        auto rebooted_at = std::make_shared<int64_t>(-1);
        steps.push_back(NotingReply(ActionStep(PlanReboot()), rebooted_at));
        steps.push_back(Pause(options.relink_delay_ms));
        const int window_ms = options.relink_window_ms;
        steps.push_back(RelinkStep(window_ms, rebooted_at, {}, [window_ms](Job&) {
          return Verdict::Fail("updated and rebooted, but the device did not answer within " +
                               std::to_string(window_ms / 1000) + " s");
        }));
        Append(job, std::move(steps));
        return Verdict::Next();
      }));
}

}  // namespace kvr::fleet
