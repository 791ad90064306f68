// kvrctl firmware: upload an image, have the device verify it, reboot, and link again.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include "apps/kvrctl/cli.h"
#include "apps/kvrctl/terminal.h"

#include "fleet/firmware_campaign.h"
#include "fleet/output.h"
#include "protocol/config_files.h"
#include "protocol/model_table.h"
#include "protocol/text.h"
#include "protocol/validators.h"

namespace kvrctl {

using namespace kvr;
using namespace kvr::fleet;

namespace {

struct FirmwareArgs {
  std::vector<std::string> args;  // TARGET... IMAGE.bin
  FirmwareOptions options;
  int reboot_wait_s = FirmwareOptions{}.relink_window_ms / 1000;
  CampaignWords words;
  std::optional<std::string> retry_failed;
};

// The addresses of the failed targets in the JSON records of an earlier `firmware --json`.
std::vector<std::string> FailedTargets(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::string text;
  if (!in || !ReadAtMost(in, kMaxTableBytes, text)) {
    throw UsageError{"--retry-failed: cannot read " + path};
  }
  const auto failed = FailedFirmwareTargets(nlohmann::json::parse(text, nullptr, false));
  if (!failed) {
    throw UsageError{"--retry-failed: " + path + " is not the output of firmware --json"};
  }
  return *failed;
}

int RunFirmware(const Options& o, NetworkPorts& net, FirmwareArgs& a) {
  a.options.relink_window_ms = a.reboot_wait_s * 1000;
  std::vector<std::string> args = a.args;
  // In a site the image alone means every device a scan of the site finds.
  if (args.size() < (a.retry_failed || o.site_context ? 1u : 2u)) {
    throw UsageError{"give TARGET... and then IMAGE.bin"};
  }
  const std::string image_path = args.back();
  args.pop_back();
  if (a.retry_failed) {
    const auto failed = FailedTargets(*a.retry_failed);
    if (failed.empty() && args.empty()) {
      std::cerr << "kvrctl: no target failed in " << *a.retry_failed << "; nothing to do\n";
      return kExitOk;
    }
    args.insert(args.end(), failed.begin(), failed.end());
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(PathFromUtf8(image_path), ec);
  if (ec) throw UsageError{"cannot read the image " + image_path + ": " + ec.message()};
  if (size == 0) throw UsageError{"the image " + image_path + " is empty"};
  if (size > kMaxImageSize) {
    throw UsageError{"the image " + image_path + " has " + std::to_string(size) +
                     " bytes; at most " + std::to_string(kMaxImageSize) + " fit the device"};
  }
  std::ifstream in(PathFromUtf8(image_path), std::ios::binary);
  if (!in) throw UsageError{"cannot read the image " + image_path};
  auto image = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(image->data()), static_cast<std::streamsize>(image->size()));
  if (static_cast<size_t>(in.gcount()) != image->size()) {
    throw UsageError{"cannot read the whole image " + image_path};
  }
  if (const auto wrong = ReadCampaignWords(a.words, a.options)) throw UsageError{*wrong};
  RequireConfirmable(o, "update the firmware", false);
  const auto addresses = ResolveTargets(o, net, args);
  std::vector<std::string> details = {"image " + image_path + " (" + std::to_string(size) +
                                          " bytes, checksum " +
                                          Hex8(static_cast<uint32_t>(ImageSum(*image))) + ")",
                                      "each device reboots once its image is verified"};
  ModelCounts models;
  if (a.options.for_models.empty()) {
    // One image for several models bricks the boards it is not for: the user says so.
    Discovery discovery(*net.exchanger, nullptr, nullptr);
    ScanOptions so;
    so.timeout_ms = std::max(o.timeout_ms, 1000);
    so.retries = o.retries;
    models = ProbeModels(discovery, addresses, so);
    if (const auto refusal = MixedModelRefusal(models, a.options, a.words.any_model)) {
      throw UsageError{*refusal};
    }
  }
  for (std::string& line : CampaignDetails(models, a.options)) details.push_back(std::move(line));
  Confirm(o, "update the firmware", AddressTexts(addresses), details, false);
  std::vector<Job> jobs;
  for (uint32_t address : addresses) jobs.push_back(MakeFirmwareJob(address, image, a.options));
  const int status = RunJobs(o, net, jobs, o.parallel > 0 ? o.parallel : 1, "firmware", {},
                             {{"details", details}});
  if (!o.quiet && !jobs.empty()) {
    std::vector<std::string> states;
    for (const Job& j : jobs) states.push_back(FirmwareState(j));
    std::cerr << "firmware: " << TallyText(TallyFirmwareStates(states)) << "\n";
  }
  return status;
}

}  // namespace

Command AddFirmwareCommand(CLI::App& app, Options& o) {
  auto a = std::make_shared<FirmwareArgs>();
  auto* firmware = app.add_subcommand("firmware", "upload, verify and boot a firmware image");
  firmware->add_option("TARGET... IMAGE.bin", a->args)->required();
  firmware
      ->add_option("--for-models", a->words.for_models,
                   "the models the image is for (codes such as 0xB0, or names such as "
                   "kVR-M410); other models are refused")
      ->delimiter(',');
  firmware->add_flag("--any-model", a->words.any_model,
                     "send the image to targets of several models without --for-models");
  firmware->add_option("--version", a->words.version,
                       "the version the image carries (MAJOR.MINOR): devices at it are skipped");
  firmware->add_flag("--force", a->words.force, "update devices already at --version as well");
  firmware->add_option("--retry-failed", a->retry_failed,
                       "the targets that failed in FILE, the output of an earlier firmware --json");
  firmware->add_flag("-y,--yes", o.yes, "do not ask for confirmation");
  firmware
      ->add_option("--reboot-wait-s", a->reboot_wait_s,
                   "how long a device may take to come back after its reboot")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  AddCommonOptions(*firmware, o, false);
  AddSiteOptions(*firmware, o, false);
  firmware->footer(
      "The image (1 to 2,097,152 bytes) goes to one device at a time unless --parallel says\n"
      "otherwise; a device reboots only once it has verified its image.\n"
      "\n"
      "Examples:\n"
      "  kvrctl firmware 10.0.0.21 mcuimg.bin\n"
      "  kvrctl firmware all mcuimg.bin --for-models kVR-M410 --version 2.1 --yes --json > "
      "run.json\n"
      "  kvrctl firmware --retry-failed run.json mcuimg.bin --for-models kVR-M410 --yes\n"
      "  kvrctl firmware 10.0.0.0/24 mcuimg.bin --yes --parallel 4");
  firmware->add_flag("--json", o.json, "JSON records on standard output");
  AddTargetOptions(*firmware, o);
  return {firmware, [&o, a](NetworkPorts& net) { return RunFirmware(o, net, *a); }};
}

}  // namespace kvrctl
