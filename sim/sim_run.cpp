/*
 * Hands the stop flag to the process set-up, starts the server and lets it serve until the flag is
 * raised, turning a failed start into exit code 1.
 */
#include "sim/sim_run.h"

#include <csignal>
#include <string>

#include "sim/sim_net.h"
#include "sim/sim_server.h"

namespace kvr::sim {

namespace {

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err) {
  net::PrepareProcess(&g_stop);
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
