#include "runtime/launch_page.h"

namespace kvr {

std::string LaunchPageText(std::string_view url) {
  // The address stays inside its attributes whatever it holds.
  std::string escaped;
  for (const char c : url) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" "
         "content=\"no-referrer\">\n<meta http-equiv=\"refresh\" content=\"0;url=" +
         escaped + "\">\n<title>Fleet dashboard</title>\n<p><a href=\"" + escaped +
         "\">Open the fleet dashboard</a></p>\n";
}

}  // namespace kvr
