#include "success_gate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "failure.h"

namespace uprightify {

namespace {

void fail_for_lost_pages(QPDF& pdf, size_t pages, long long count) {
  if (pages == 0) {
    throw PdfError(pdf.getFilename() + ": no pages could be recovered from the damaged file");
  }
  throw PdfError(pdf.getFilename() + ": only " + std::to_string(pages) + " of " +
                 std::to_string(count) + " pages could be recovered from the damaged file");
}

// A damaged file rebuilt into nothing, or into fewer pages than its page
// tree counts: writing it would pass off the loss as success. Only a file
// that was rebuilt is held to its count, which sound files get wrong.
void check_pages_kept(const Document& document) {
  QPDF& pdf = document.pdf();
  const size_t pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
  if (pages == 0 && !document.warnings().empty()) fail_for_lost_pages(pdf, 0, 0);
  if (document.read_as_is()) return;
  auto count = pdf.getRoot().getKey("/Pages").getKey("/Count");
  if (count.isInteger() && count.getIntValue() > static_cast<long long>(pages)) {
    fail_for_lost_pages(pdf, pages, count.getIntValue());
  }
}

}  // namespace

void check_success(const Document& document, const Conversion* conversion,
                   std::exception_ptr failure) {
  const std::vector<QPDFExc>& warnings = document.warnings();
  if (std::any_of(warnings.begin(), warnings.end(), tells_of_lost_memory)) {
    throw Failed(FailureKind::kOutOfMemory, "");
  }
  if (failure) std::rethrow_exception(failure);
  if (auto written = conversion->failure()) throw *written;
  check_pages_kept(document);
}

}  // namespace uprightify
