#pragma once
// Runs one simulated device as a program: stops cleanly on SIGINT or SIGTERM (Ctrl-C, Ctrl-Break
// or the console closing on Windows); a vanished peer never ends it.

#include <ostream>

#include "sim/sim_options.h"

namespace kvr::sim {

// Serves until a stop request; answers the program's exit code (1: it could not start).
int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kvr::sim
