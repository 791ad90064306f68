#pragma once
// A firmware campaign's rules, for every front end: what the user says an image is (the models it
// is for, the version it carries), the refusal of a mixed fleet the user has not vouched for, the
// closing tally and the targets to try again. The job itself (a device of another model refused
// before anything is sent, one already at the version skipped) is MakeFirmwareJob.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/device_ops.h"
#include "fleet/discovery.h"

namespace kvr::fleet {

// What the user says of an image, as typed.
struct CampaignWords {
  std::vector<std::string> for_models;  // "kVR-M410", "0xB2", ...
  std::optional<std::string> version;   // "2.1"
  bool force = false;                   // update devices already at `version` as well
  bool any_model = false;               // several models without `for_models`: the user knows
};

// The words into `options` (models, version, force): nothing, or what is wrong, naming the
// option as kvrctl spells it ("--for-models: \"kVR-M999\" names no model").
std::optional<std::string> ReadCampaignWords(const CampaignWords& words, FirmwareOptions& options);

// The models among the targets, by device type code, and how many devices of each.
using ModelCounts = std::map<uint8_t, size_t>;
// "kVR-M410: 3, kVR-M430: 1"
std::string ModelCountsText(const ModelCounts& models);
// The models of the targets that answer a probe; a target that does not answer is not counted
// (it cannot be updated either). `found`: the devices that answered.
ModelCounts ProbeModels(Discovery& discovery, const std::vector<uint32_t>& targets,
                        const ScanOptions& options, std::vector<FoundDevice>* found = nullptr);

// One image for several models bricks the boards it is not for: without the models named, targets
// of more than one model need `any_model`. The refusal, else nothing.
std::optional<std::string> MixedModelRefusal(const ModelCounts& models,
                                             const FirmwareOptions& options, bool any_model);
// The confirmation's lines on the models and the version.
std::vector<std::string> CampaignDetails(const ModelCounts& models, const FirmwareOptions& options);

// The states of FirmwareState, in the order a tally names them.
inline constexpr const char* kFirmwareStates[] = {"updated", "up to date", "version unchanged",
                                                  "failed"};
// How many targets ended in each state (every state named, 0 included).
std::map<std::string, size_t> TallyFirmwareStates(const std::vector<std::string>& states);
// "2 updated, 1 version unchanged, 1 failed": the states that occurred, in kFirmwareStates' order.
std::string TallyText(const std::map<std::string, size_t>& tally);

// The addresses of the failed targets among a firmware run's records (ResultJson of each target,
// as `kvrctl firmware --json` prints them and a dashboard job keeps them), in their order; nothing
// when the records are not those of a firmware run.
std::optional<std::vector<std::string>> FailedFirmwareTargets(const nlohmann::json& records);

}  // namespace kvr::fleet
