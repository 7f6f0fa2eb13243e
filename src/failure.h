// The ways a run can fail, and the one form in which a failure is printed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace uprightify {

enum class FailureKind {
  kFailure,   // the tool's own refusals ("File is encrypted.", ...)
  kPdfError,  // anything the PDF library raises, and unreadable input
  kSysError,  // the operating system failing to create or write the output
  kOutOfMemory,
};

// Every failure on the road from reading to writing is thrown as one of
// these and caught once, in main.
class Failed : public std::runtime_error {
 public:
  Failed(FailureKind kind, std::string text)
      : std::runtime_error(text), kind_(kind), text_(std::move(text)) {}

  FailureKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  FailureKind kind_;
  std::string text_;
};

inline Failed Failure(std::string text) { return Failed(FailureKind::kFailure, std::move(text)); }
inline Failed PdfError(std::string text) { return Failed(FailureKind::kPdfError, std::move(text)); }
inline Failed SysError(std::string text) { return Failed(FailureKind::kSysError, std::move(text)); }

// "<path>: <strerror(err)>", the text the system gives for a failed call.
std::string system_text(std::string_view path, int err);

// A text value as the failure message shows it: in double quotes, with
// quotes, backslashes and every byte outside printable ASCII escaped.
std::string quoted(std::string_view text);

// The printed form, e.g. Failure("File is encrypted.") or Out of memory.
std::string printed_form(const Failed& failure);

}  // namespace uprightify
