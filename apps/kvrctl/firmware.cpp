// kvrctl firmware: upload an image, have the device verify it, reboot, and link again.

#include <filesystem>
#include <fstream>

#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"
#include "protocol/config_files.h"
#include "protocol/text.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;

namespace {

// Checks and loads a firmware image, asks for confirmation, then runs one upload job per device.
// AddFirmwareCommand binds the parser to a FirmwareArgs, and RunFirmware reads it once the command
// was given. The image is checked before targets are resolved, so a bad file costs no scan.
struct FirmwareArgs {
  std::vector<std::string> args;  // TARGET... IMAGE.bin
  FirmwareOptions options;
  int reboot_wait_s = FirmwareOptions{}.relink_window_ms / 1000;
};

int RunFirmware(const Options& o, NetworkPorts& net, FirmwareArgs& a) {
  // The option is in seconds and the job wants milliseconds; the largest accepted value, 3600,
  // gives 3,600,000 and fits an int.
  a.options.relink_window_ms = a.reboot_wait_s * 1000;
  std::vector<std::string> args = a.args;
  if (args.size() < 2) throw UsageError{"give TARGET... and then IMAGE.bin"};
  // Targets and image share one positional list, so the last word is the image and all before it
  // are targets.
  const std::string image_path = args.back();
  args.pop_back();
  std::error_code ec;
  const auto size = std::filesystem::file_size(PathFromUtf8(image_path), ec);
  if (ec) throw UsageError{"cannot read the image " + image_path + ": " + ec.message()};
  if (size == 0) throw UsageError{"the image " + image_path + " is empty"};
  // Checked before the buffer is allocated, so the size of an arbitrary file never decides how
  // much memory is taken.
  if (size > kMaxImageSize) {
    throw UsageError{"the image " + image_path + " has " + std::to_string(size) +
                     " bytes; at most " + std::to_string(kMaxImageSize) + " fit the device"};
  }
  std::ifstream in(PathFromUtf8(image_path), std::ios::binary);
  if (!in) throw UsageError{"cannot read the image " + image_path};
  // Shared, so that all jobs use this one copy however many devices there are.
  auto image = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(image->data()), static_cast<std::streamsize>(image->size()));
  // Catches a file that became shorter after its size was taken; a partly filled buffer would
  // otherwise be uploaded.
  if (static_cast<size_t>(in.gcount()) != image->size()) {
    throw UsageError{"cannot read the whole image " + image_path};
  }
  // Refuses before a scan is spent; the question itself has to wait for the addresses it lists.
  // The false says that no key was read from standard input.
  RequireConfirmable(o, "update the firmware", false);
  const auto addresses = ResolveTargets(o, net, args);
  Confirm(o, "update the firmware", AddressTexts(addresses),
          {"image " + image_path + " (" + std::to_string(size) + " bytes, checksum " +
               Hex8(static_cast<uint32_t>(ImageSum(*image))) + ")",
           "each device reboots once its image is verified"},
          false);
  std::vector<Job> jobs;
  for (uint32_t address : addresses) jobs.push_back(MakeFirmwareJob(address, image, a.options));
  return RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 1, "firmware");
}

}  // namespace

Command AddFirmwareCommand(CLI::App& app, Options& o) {
  // Shared because the parser refers to these fields after this function has returned; the
  // lambda's copy of the pointer keeps them alive.
  auto a = std::make_shared<FirmwareArgs>();
  auto* firmware = app.add_subcommand("firmware", "upload, verify and boot a firmware image");
  firmware->add_option("TARGET... IMAGE.bin", a->args)->required();
  firmware->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  firmware
      ->add_option("--reboot-wait-s", a->reboot_wait_s,
                   "how long a device may take to come back after its reboot")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  AddCommonOptions(*firmware, o, false);
  firmware->footer(
      "The image (1 to 2,097,152 bytes) goes to one device at a time unless --parallel says\n"
      "otherwise; a device reboots only once it has verified its image.\n"
      "\n"
      "Examples:\n"
      "  kvrctl firmware 10.0.0.21 mcuimg.bin\n"
      "  kvrctl firmware 10.0.0.0/24 mcuimg.bin --yes --parallel 4");
  firmware->add_flag("--json", o.json, "JSON records on standard output");
  AddTargetOptions(*firmware, o);
  // o is captured by reference and has to outlive the returned command.
  return {firmware, [&o, a](NetworkPorts& net) { return RunFirmware(o, net, *a); }};
}

}  // namespace kvrctl
