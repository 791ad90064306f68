// The site the page works in, and what the site store keeps of its devices: their names and
// tags, and each device's history.

#include "dashboard/routes.h"
#include "dashboard/server.h"
#include "dashboard/state_file.h"

namespace kvr::dashboard {

using nlohmann::json;

namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxTags = 16;
constexpr size_t kMaxTagBytes = 32;

bool HasControl(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// {"name": TEXT, "tags": [TEXT, ...]}: a name of at most 64 bytes (empty: none), at most 16 tags
// of 1 to 32 bytes, without control characters.
bool ParseLabel(const json& body, std::string* name, std::vector<std::string>* tags,
                Refusal* refusal) {
  const auto fail = [&](const std::string& why) {
    *refusal = {400, why};
    return false;
  };
  if (!body.contains("name") || !body["name"].is_string()) return fail("give \"name\" as text");
  *name = body["name"].get<std::string>();
  if (name->size() > kMaxNameBytes) {
    return fail("a name has at most " + std::to_string(kMaxNameBytes) + " bytes");
  }
  if (HasControl(*name)) return fail("a name holds no control characters");
  if (!body.contains("tags") || !body["tags"].is_array()) {
    return fail("give \"tags\" as a list of texts");
  }
  if (body["tags"].size() > kMaxTags) {
    return fail("a device has at most " + std::to_string(kMaxTags) + " tags");
  }
  tags->clear();
  for (const json& t : body["tags"]) {
    if (!t.is_string()) return fail("each tag is a text");
    const std::string tag = t.get<std::string>();
    if (tag.empty() || tag.size() > kMaxTagBytes) {
      return fail("a tag has 1 to " + std::to_string(kMaxTagBytes) + " bytes");
    }
    if (HasControl(tag)) return fail("a tag holds no control characters");
    tags->push_back(tag);
  }
  return true;
}

// A MAC in a path: six pairs of hex digits, by colons or dashes (the store checks it whole).
constexpr const char* kMacPath = "([0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5})";

}  // namespace

void AddSiteRoutes(httplib::Server& s, const RouteContext& ctx) {
  Engine& engine = ctx.engine;
  const ServerOptions& options = ctx.options;
  s.Get("/api/sites", [&engine](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, engine.SitesJson());
  });

  s.Put("/api/site", [&engine, &options](const httplib::Request& req, httplib::Response& res) {
    const auto body = JsonBody(req, res, {"name"});
    if (!body) return;
    if (!body->contains("name") || !((*body)["name"].is_string() || (*body)["name"].is_null())) {
      return SendError(res, 400, "give \"name\": a site's name, or null for no site");
    }
    std::optional<std::string> name;
    if ((*body)["name"].is_string()) name = (*body)["name"].get<std::string>();
    Refusal refusal;
    if (!engine.ChooseSite(name, &refusal)) return SendRefusal(res, refusal);
    // Kept for the next start; a file that cannot be written leaves the choice for this run.
    if (options.state_file) SaveSite(*options.state_file, name);
    SendJson(res, 200, engine.SitesJson());
  });

  s.Put(std::string("/api/devices/") + kMacPath + "/label",
        [&engine](const httplib::Request& req, httplib::Response& res) {
          const auto body = JsonBody(req, res, {"name", "tags"});
          if (!body) return;
          Refusal refusal;
          std::string name;
          std::vector<std::string> tags;
          if (!ParseLabel(*body, &name, &tags, &refusal)) return SendRefusal(res, refusal);
          const auto label = engine.LabelDevice(req.matches[1].str(), name, tags, &refusal);
          if (!label) return SendRefusal(res, refusal);
          SendJson(res, 200, *label);
        });

  s.Get(std::string("/api/devices/") + kMacPath + "/history",
        [&engine](const httplib::Request& req, httplib::Response& res) {
          Refusal refusal;
          const auto history = engine.DeviceHistory(req.matches[1].str(), &refusal);
          if (!history) return SendRefusal(res, refusal);
          SendJson(res, 200, *history);
        });
}

}  // namespace kvr::dashboard
