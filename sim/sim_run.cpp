#include "sim/sim_run.h"

#include <malloc.h>

#include <csignal>
#include <string>

#include "sim/sim_server.h"

namespace kvr::sim {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
  g_stop = 1;
}

}  // namespace

int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err) {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Transfer buffers (up to 8 MiB each) come from and go back to the system whole, instead of
  // staying with the heap once a dropped transfer has freed one.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  SimServer server(options, out);
  std::string error;
  if (!server.Start(&error)) {
    err << "kvr-sim: " << error << std::endl;
    return 1;
  }
  server.Run(g_stop);
  out << "kvr-sim stopped" << std::endl;
  return 0;
}

}  // namespace kvr::sim
