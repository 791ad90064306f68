// Firmware: an image and the devices it goes to, as multipart/form-data.

#include <memory>

#include "dashboard/routes.h"
#include "fleet/device_ops.h"
#include "protocol/config_files.h"

namespace kvr::dashboard {

using nlohmann::json;

void AddFirmwareRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  s.Post("/api/firmware", [&engine](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) {
      return SendError(res, 415, "send the image and the targets as multipart/form-data");
    }
    for (const auto& [name, part] : req.files) {
      if (name != "image" && name != "targets" && name != "parallel") {
        return SendError(res, 400, "unknown part \"" + name.substr(0, 40) + "\"");
      }
      // Which of two was meant cannot be told: refuse rather than take one.
      if (req.files.count(name) > 1) {
        return SendError(res, 400, "the part \"" + name + "\" is given twice");
      }
    }
    if (!req.has_file("image")) return SendError(res, 400, "the part \"image\" is missing");
    if (!req.has_file("targets")) return SendError(res, 400, "the part \"targets\" is missing");
    const std::string& image = req.get_file_value("image").content;
    if (image.size() > kMaxImageSize) {
      return SendError(res, 413,
                       "the image has " + std::to_string(image.size()) + " bytes; at most " +
                           std::to_string(kMaxImageSize) + " fit the device");
    }
    if (image.empty()) return SendError(res, 400, "the image is empty");
    json body;
    body["targets"] = json::parse(req.get_file_value("targets").content, nullptr, false);
    if (body["targets"].is_discarded()) {
      return SendError(res, 400, "the part \"targets\" is not valid JSON");
    }
    if (req.has_file("parallel")) {
      body["parallel"] = json::parse(req.get_file_value("parallel").content, nullptr, false);
    }
    Refusal refusal;
    const auto targets = ParseTargets(body, &refusal);
    if (!targets) return SendRefusal(res, refusal);
    // One at a time unless asked otherwise, as kvrctl firmware does.
    const auto parallel = ParseParallel(body, 1, &refusal);
    if (!parallel) return SendRefusal(res, refusal);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(image.begin(), image.end());
    std::vector<fleet::Job> jobs;
    for (uint32_t a : *targets) {
      jobs.push_back(fleet::MakeFirmwareJob(a, bytes, engine.options().firmware));
    }
    const auto id = engine.StartJobs("firmware", std::move(jobs), *parallel, &refusal);
    SendJobStarted(res, id, refusal);
  });
}

}  // namespace kvr::dashboard
