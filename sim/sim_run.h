#pragma once
// Runs one simulated device as a program: stops cleanly on SIGINT or SIGTERM, ignores SIGPIPE.

#include <ostream>

#include "sim/sim_options.h"

namespace kvr::sim {

// Serves until a stop signal; answers the program's exit code (1: it could not start).
int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kvr::sim
