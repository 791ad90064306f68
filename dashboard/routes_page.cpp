// The page: built into the program, it holds no data. It reads the token from the address's
// fragment (which never reaches a server) and sends it with every request it makes.

#include "dashboard/routes.h"
#include "dashboard/server.h"

namespace kvr::dashboard {

namespace {

const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
    "'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace

void AddPageRoutes(httplib::Server& s) {
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    const WebAsset* page = FindWebAsset("/index.html");
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_content(page->body, page->content_type);
  });
  s.Get(R"(/(app\.js|app\.css|site\.js))", [](const httplib::Request& req, httplib::Response& res) {
    const WebAsset* asset = FindWebAsset(req.path);
    if (!asset) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_content(asset->body, asset->content_type);
  });
}

}  // namespace kvr::dashboard
