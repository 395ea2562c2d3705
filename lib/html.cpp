// The HTML escaper.
#include "lib/html.h"

std::string VarnHtmlEscape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* c = text; *c != 0; c++) {
    switch (*c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += *c;
    }
  }
  return out;
}
