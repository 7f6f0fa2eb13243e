/*
 * Turns a failure into its printed text: printed_form picks a name for the kind and puts the
 * failure's text, escaped by quoted, in parentheses after it.
 */
#include "failure.h"

#include <cstdio>
#include <cstring>

namespace uprightify {

std::string system_text(std::string_view path, int err) {
  return std::string(path) + ": " + std::strerror(err);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up count as 128 to 255 and not as negative numbers.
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
          // Room for a backslash, three digits and the terminating null; the digits are decimal,
          // so byte 0xC3 becomes \195.
          char code[5];
          std::snprintf(code, sizeof code, "\\%03u", c);
          out += code;
        }
    }
  }
  return out + "\"";
}

std::string printed_form(const Failed& failure) {
  const char* kind = "Failure";
  switch (failure.kind()) {
    case FailureKind::kFailure: break;
    case FailureKind::kPdfError: kind = "Pdf.PDFError"; break;
    case FailureKind::kSysError: kind = "Sys_error"; break;
    case FailureKind::kOutOfMemory: return "Out of memory";
  }
  return std::string(kind) + "(" + quoted(failure.text()) + ")";
}

}  // namespace uprightify
