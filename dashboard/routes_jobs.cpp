// The jobs kept, and the live events of jobs and of the device table.

#include <algorithm>
#include <memory>

#include "dashboard/routes.h"
#include "dashboard/server.h"

namespace kvr::dashboard {

namespace {

constexpr int kEventWaitMs = 15000;  // an SSE comment this often keeps proxies and idle timers calm

}  // namespace

void AddJobRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Get("/api/jobs", [&engine](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, engine.JobsJson());
  });
  s.Get(R"(/api/jobs/(\d{1,18}))", [&engine](const httplib::Request& req, httplib::Response& res) {
    const auto job = engine.JobJson(std::stoull(req.matches[1].str()));
    if (!job) return SendError(res, 404, "no such job");
    SendJson(res, 200, *job);
  });

  const std::atomic<bool>& stopping = ctx.stopping;
  std::atomic<size_t>& streams = ctx.streams;
  s.Get("/api/events", [&engine, &stopping, &streams](const httplib::Request& req,
                                                      httplib::Response& res) {
    // Each stream holds a worker for as long as it is open: a few, and the rest answer requests.
    if (streams.fetch_add(1) >= kMaxEventStreams) {
      --streams;
      res.set_header("Retry-After", "5");
      return SendError(res, 503,
                       "too many event streams are open (" + std::to_string(kMaxEventStreams) +
                           "); close a page or try again later");
    }
    auto after = std::make_shared<uint64_t>(engine.LastEvent());
    if (req.has_header("Last-Event-ID")) {
      const std::string last = req.get_header_value("Last-Event-ID");
      if (!last.empty() && last.size() < 19 &&
          last.find_first_not_of("0123456789") == std::string::npos) {
        *after = std::min<uint64_t>(std::stoull(last), *after);
      }
    }
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&engine, &stopping, after, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out = "retry: 2000\n\n";
          } else {
            // A piece at a time: a listener far behind gets what it missed in bounded writes.
            const auto got = engine.EventsAfter(*after, kEventWaitMs);
            if (stopping || engine.Closed()) return false;
            if (got.reset) {
              // What it missed is no longer kept: it fetches the state afresh.
              *after = engine.LastEvent();
              out = "id: " + std::to_string(*after) + "\nevent: reset\ndata: {}\n\n";
              return sink.write(out.data(), out.size());
            }
            const auto& events = got.events;
            if (events.empty()) out = ": idle\n\n";
            for (const auto& e : events) {
              out += "id: " + std::to_string(e.sequence) + "\nevent: " + e.name +
                     "\ndata: " + e.data + "\n\n";
              *after = e.sequence;
            }
          }
          return sink.write(out.data(), out.size());
        },
        [&streams](bool) { --streams; });
  });
}

}  // namespace kvr::dashboard
