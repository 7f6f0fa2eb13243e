#include "success_gate.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "failure.h"

namespace uprightify {

namespace {

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void check_pages_kept(QPDF& pdf) {
  auto count = pdf.getRoot().getKey("/Pages").getKey("/Count");
  const size_t pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
  if (count.isInteger() && count.getIntValue() > static_cast<long long>(pages)) {
    throw PdfError(pdf.getFilename() + ": only " + std::to_string(pages) + " of " +
                   std::to_string(count.getIntValue()) +
                   " pages could be recovered from the damaged file");
  }
}

}  // namespace

bool tells_of_lost_memory(const QPDFExc& warning) {
  // QPDF words such a warning "error decoding stream data for object N G:
  // <what its filter threw>", and its Flate filter ends what it throws
  // with zlib's own words. Only those two fixed ends are looked at: the
  // middle, and any other warning, may quote the file or its name.
  const std::string& detail = warning.getMessageDetail();
  return starts_with(detail, "error decoding stream data for object ") &&
         ends_with(detail, ": zlib memory error");
}

bool tells_of_repair(const QPDFExc& warning) {
  return warning.getMessageDetail() == "Attempting to reconstruct cross-reference table";
}

void check_success(const Document& document, const Conversion* conversion,
                   std::exception_ptr failure) {
  QPDF& pdf = document.pdf();
  const std::vector<QPDFExc> warnings = pdf.getWarnings();
  if (std::any_of(warnings.begin(), warnings.end(), tells_of_lost_memory)) {
    throw Failed(FailureKind::kOutOfMemory, "");
  }
  if (failure) std::rethrow_exception(failure);
  if (auto written = conversion->failure()) throw *written;
  if (document.recovered() || std::any_of(warnings.begin(), warnings.end(), tells_of_repair)) {
    check_pages_kept(pdf);
  }
}

}  // namespace uprightify
