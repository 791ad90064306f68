// Firmware: an image and the devices it goes to, as multipart/form-data, with what the user says
// the image is (the models it is for, the version it carries) and the campaign rules of kvrctl.

#include <algorithm>
#include <memory>

#include "dashboard/routes.h"
#include "fleet/device_ops.h"
#include "fleet/firmware_campaign.h"
#include "protocol/config_files.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

const std::vector<std::string> kParts = {"image",   "targets", "parallel",  "for_models",
                                         "version", "force",   "any_model", "retry_failed"};

// kvrctl's option names in a campaign's messages, as the API's parts.
std::string PartWording(std::string message) {
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"--for-models", "for_models"},
      {"--any-model", "any_model"},
      {"--version", "version"},
      {"--force", "force"}};
  for (const auto& [from, to] : kNames) {
    for (size_t at = message.find(from); at != std::string::npos;
         at = message.find(from, at + to.size())) {
      message.replace(at, from.size(), to);
    }
  }
  return message;
}

// A part that is true or false; absent: false.
std::optional<bool> FlagPart(const httplib::Request& req, const std::string& name,
                             Refusal* refusal) {
  if (!req.has_file(name)) return false;
  const std::string& v = req.get_file_value(name).content;
  if (v == "true") return true;
  if (v == "false") return false;
  *refusal = {400, name + ": must be true or false"};
  return std::nullopt;
}

// "kVR-M410,0xB2" (commas, spaces around them allowed) into its words.
std::vector<std::string> ModelWords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? comma : comma - start);
    const size_t first = word.find_first_not_of(" \t");
    const size_t last = word.find_last_not_of(" \t");
    word = first == std::string::npos ? "" : word.substr(first, last - first + 1);
    if (!word.empty()) words.push_back(word);
    if (comma == std::string::npos) return words;
    start = comma + 1;
  }
}

// The targets of the request: those named, then those that failed in the earlier firmware job
// `retry_failed`, each once.
std::optional<std::vector<uint32_t>> CampaignTargets(const httplib::Request& req, Engine& engine,
                                                     Refusal* refusal) {
  json body;
  body["targets"] = json::array();
  if (req.has_file("targets")) {
    body["targets"] = json::parse(req.get_file_value("targets").content, nullptr, false);
    if (body["targets"].is_discarded()) {
      *refusal = {400, "the part \"targets\" is not valid JSON"};
      return std::nullopt;
    }
  }
  if (req.has_file("retry_failed")) {
    const std::string& id = req.get_file_value("retry_failed").content;
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
      *refusal = {400, "retry_failed: give the number of an earlier firmware job"};
      return std::nullopt;
    }
    const auto job = engine.JobJson(std::stoull(id));
    if (!job) {
      *refusal = {404, "retry_failed: no job " + id + " is kept"};
      return std::nullopt;
    }
    if ((*job)["operation"] != "firmware") {
      *refusal = {400, "retry_failed: job " + id + " is not a firmware job"};
      return std::nullopt;
    }
    if ((*job)["state"] == "running") {
      *refusal = {409, "retry_failed: job " + id + " is still running"};
      return std::nullopt;
    }
    const auto failed = fleet::FailedFirmwareTargets((*job)["results"]);
    if (!body["targets"].is_array()) return ParseTargets(body, refusal);  // says why
    for (const std::string& a : failed.value_or(std::vector<std::string>{})) {
      body["targets"].push_back(a);
    }
    if (body["targets"].empty()) {
      *refusal = {400, "retry_failed: no target failed in job " + id + "; nothing to do"};
      return std::nullopt;
    }
  } else if (!req.has_file("targets")) {
    *refusal = {400, "the part \"targets\" is missing"};
    return std::nullopt;
  }
  return ParseTargets(body, refusal);
}

}  // namespace

void AddFirmwareRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Post("/api/firmware", [&engine](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) {
      return SendError(res, 415, "send the image and the targets as multipart/form-data");
    }
    for (const auto& [name, part] : req.files) {
      if (std::find(kParts.begin(), kParts.end(), name) == kParts.end()) {
        return SendError(res, 400, "unknown part \"" + name.substr(0, 40) + "\"");
      }
      // Which of two was meant cannot be told: refuse rather than take one.
      if (req.files.count(name) > 1) {
        return SendError(res, 400, "the part \"" + name + "\" is given twice");
      }
    }
    if (!req.has_file("image")) return SendError(res, 400, "the part \"image\" is missing");
    const std::string& image = req.get_file_value("image").content;
    if (image.size() > kMaxImageSize) {
      return SendError(res, 413,
                       "the image has " + std::to_string(image.size()) + " bytes; at most " +
                           std::to_string(kMaxImageSize) + " fit the device");
    }
    if (image.empty()) return SendError(res, 400, "the image is empty");
    Refusal refusal;
    fleet::CampaignWords words;
    if (req.has_file("for_models")) {
      words.for_models = ModelWords(req.get_file_value("for_models").content);
      if (words.for_models.empty()) {
        return SendError(res, 400, "for_models: name at least one model, or leave the part out");
      }
    }
    if (req.has_file("version")) words.version = req.get_file_value("version").content;
    const auto force = FlagPart(req, "force", &refusal);
    if (!force) return SendRefusal(res, refusal);
    const auto any_model = FlagPart(req, "any_model", &refusal);
    if (!any_model) return SendRefusal(res, refusal);
    words.force = *force;
    words.any_model = *any_model;
    fleet::FirmwareOptions options = engine.options().firmware;
    if (const auto wrong = fleet::ReadCampaignWords(words, options)) {
      return SendError(res, 400, PartWording(*wrong));
    }
    const auto targets = CampaignTargets(req, engine, &refusal);
    if (!targets) return SendRefusal(res, refusal);
    json body;
    if (req.has_file("parallel")) {
      body["parallel"] = json::parse(req.get_file_value("parallel").content, nullptr, false);
    }
    // One at a time unless asked otherwise, as kvrctl firmware does.
    const auto parallel = ParseParallel(body, 1, &refusal);
    if (!parallel) return SendRefusal(res, refusal);
    // One image for several models bricks the boards it is not for: the user says so.
    if (options.for_models.empty() && !words.any_model) {
      if (const auto mixed = fleet::MixedModelRefusal(engine.ModelsOf(*targets), options, false)) {
        return SendError(res, 400, PartWording(*mixed) + "; nothing sent");
      }
    }
    auto bytes = std::make_shared<const std::vector<uint8_t>>(image.begin(), image.end());
    std::vector<fleet::Job> jobs;
    for (uint32_t a : *targets) jobs.push_back(fleet::MakeFirmwareJob(a, bytes, options));
    const auto id = engine.StartJobs("firmware", std::move(jobs), *parallel, &refusal);
    SendJobStarted(res, id, refusal);
  });
}

}  // namespace kvr::dashboard
