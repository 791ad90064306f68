// `kvrctl serve` as one of kvrctl's commands. The dashboard itself lives in serve.cpp, or
// serve_unavailable.cpp where its HTTP library is missing.

#include <memory>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/serve.h"

namespace kvrctl {

Command AddServeCommand(CLI::App& app, Options&) {
  auto args = std::make_shared<::kvr::kvrctl::ServeArgs>();
  CLI::App* cmd = ::kvr::kvrctl::AddServeCommand(app, *args);
  return {cmd, [args](NetworkPorts& net) {
            args->pauses = net.pauses;
            return ::kvr::kvrctl::RunServe(*args);
          }};
}

}  // namespace kvrctl
