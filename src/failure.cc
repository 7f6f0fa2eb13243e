#include "failure.h"

#include <cstdio>
#include <cstring>

namespace uprightify {

std::string system_text(std::string_view path, int err) {
  return std::string(path) + ": " + std::strerror(err);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= ' ' && c <= '~') {
          out += static_cast<char>(c);
        } else {
          char code[5];
          std::snprintf(code, sizeof code, "\\%03u", c);
          out += code;
        }
    }
  }
  return out + "\"";
}

std::string printed_form(const Failed& failure) {
  switch (failure.kind()) {
    case FailureKind::kFailure: return "Failure(" + quoted(failure.text()) + ")";
    case FailureKind::kPdfError: return "Pdf.PDFError(" + quoted(failure.text()) + ")";
    case FailureKind::kSysError: return "Sys_error(" + quoted(failure.text()) + ")";
    case FailureKind::kOutOfMemory: return "Out of memory";
  }
  return "_";
}

}  // namespace uprightify
