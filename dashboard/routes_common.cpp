#include "dashboard/routes.h"

namespace kvr::dashboard {

using nlohmann::json;

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, {{"error", message}});
}

void SendRefusal(httplib::Response& res, const Refusal& refusal) {
  SendError(res, refusal.status, refusal.message);
}

std::optional<json> JsonBody(const httplib::Request& req, httplib::Response& res,
                             const std::vector<std::string>& known) {
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) != 0) {
    SendError(res, 415, "send the body as application/json");
    return std::nullopt;
  }
  Refusal refusal;
  auto body = ParseObject(req.body, known, &refusal);
  if (!body) SendRefusal(res, refusal);
  return body;
}

void SendJobStarted(httplib::Response& res, const std::optional<uint64_t>& id,
                    const Refusal& refusal) {
  if (!id) return SendRefusal(res, refusal);
  SendJson(res, 202, {{"job", *id}});
}

}  // namespace kvr::dashboard
