#include "fleet/firmware_campaign.h"

#include "fleet/output.h"

namespace kvr::fleet {

std::optional<std::string> ReadCampaignWords(const CampaignWords& words, FirmwareOptions& options) {
  if (words.any_model && !words.for_models.empty()) {
    return "--any-model and --for-models exclude each other";
  }
  std::vector<uint8_t> models;
  for (const std::string& word : words.for_models) {
    const auto code = ModelCodeOf(word);
    if (!code) return "--for-models: \"" + TerminalSafe(word) + "\" names no model";
    if (std::find(models.begin(), models.end(), *code) == models.end()) models.push_back(*code);
  }
  std::optional<std::pair<uint8_t, uint8_t>> version;
  if (words.version) {
    version = ParseFirmwareVersion(*words.version);
    if (!version) {
      return "--version: expected MAJOR.MINOR, e.g. 2.1 (got \"" + TerminalSafe(*words.version) +
             "\")";
    }
  }
  options.for_models = std::move(models);
  options.version = version;
  options.force = words.force;
  return std::nullopt;
}

std::string ModelCountsText(const ModelCounts& models) {
  std::string out;
  for (const auto& [code, count] : models) {
    out += (out.empty() ? "" : ", ") + ShortModelName(code) + ": " + std::to_string(count);
  }
  return out;
}

ModelCounts ProbeModels(Discovery& discovery, const std::vector<uint32_t>& targets,
                        const ScanOptions& options, std::vector<FoundDevice>* found) {
  ModelCounts models;
  for (const auto& device : discovery.Probe(targets, options, nullptr)) {
    if (!device) continue;
    ++models[device->info.device_type_code];
    if (found) found->push_back(*device);
  }
  return models;
}

std::optional<std::string> MixedModelRefusal(const ModelCounts& models,
                                             const FirmwareOptions& options, bool any_model) {
  if (!options.for_models.empty() || any_model || models.size() <= 1) return std::nullopt;
  return "the targets are of " + std::to_string(models.size()) + " models (" +
         ModelCountsText(models) +
         "); say which the image is for with --for-models, or --any-model";
}

std::vector<std::string> CampaignDetails(const ModelCounts& models,
                                         const FirmwareOptions& options) {
  std::vector<std::string> details;
  if (options.for_models.empty()) {
    if (!models.empty()) details.push_back("models: " + ModelCountsText(models));
  } else {
    std::string names;
    for (uint8_t code : options.for_models) {
      names += (names.empty() ? "" : ", ") + ShortModelName(code);
    }
    details.push_back("for " + names + " only; other models are refused");
  }
  if (options.version) {
    details.push_back("devices already at V" + std::to_string(options.version->first) + "." +
                      std::to_string(options.version->second) +
                      (options.force ? " are updated again (--force)" : " are left alone"));
  }
  return details;
}

std::map<std::string, size_t> TallyFirmwareStates(const std::vector<std::string>& states) {
  std::map<std::string, size_t> tally;
  for (const char* state : kFirmwareStates) tally[state] = 0;
  for (const std::string& s : states) {
    if (tally.count(s)) ++tally[s];
  }
  return tally;
}

std::string TallyText(const std::map<std::string, size_t>& tally) {
  std::string line;
  for (const char* state : kFirmwareStates) {
    const auto it = tally.find(state);
    if (it == tally.end() || it->second == 0) continue;
    line += (line.empty() ? "" : ", ") + std::to_string(it->second) + " " + state;
  }
  return line;
}

std::optional<std::vector<std::string>> FailedFirmwareTargets(const nlohmann::json& records) {
  if (!records.is_array()) return std::nullopt;
  std::vector<std::string> failed;
  for (const auto& r : records) {
    if (!r.is_object() || r.value("operation", "") != "firmware") return std::nullopt;
    const auto address = r.find("address");
    const auto ok = r.find("ok");
    if (ok != r.end() && *ok == false && address != r.end() && address->is_string()) {
      failed.push_back(address->get<std::string>());
    }
  }
  return failed;
}

}  // namespace kvr::fleet
