#include "success_gate.h"

#include <algorithm>
#include <string>
#include <vector>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "failure.h"

namespace uprightify {

namespace {

void fail_for_lost_pages(QPDF& pdf, size_t pages, size_t of) {
  if (pages == 0) {
    throw PdfError(pdf.getFilename() + ": no pages could be recovered from the damaged file");
  }
  throw PdfError(pdf.getFilename() + ": only " + std::to_string(pages) + " of " +
                 std::to_string(of) + " pages could be recovered from the damaged file");
}

// A repaired file whose page tree lost a kid in the damage: writing it
// would pass off the loss as success. Only a lost kid tells of a lost
// page: a /Count that claims more than the intact kids reach (sound files
// get it wrong too) loses nothing, and a repaired file's counts are set
// right when it is read (see page_tree_census.h). How many
// were lost is the /Count's to say where it says more than the kids.
void check_no_page_lost(const Document& document) {
  const PageTreeCensus& tree = document.page_tree();
  if (tree.lost == 0 || document.read_as_is()) return;
  QPDF& pdf = document.pdf();
  auto count = pdf.getRoot().getKey("/Pages").getKey("/Count");
  size_t of = tree.pages + tree.lost;
  if (count.isInteger() && count.getIntValue() > static_cast<long long>(of)) {
    of = static_cast<size_t>(count.getIntValue());
  }
  fail_for_lost_pages(pdf, tree.pages, of);
}

// A damaged file rebuilt into nothing.
void check_some_page_kept(const Document& document) {
  QPDF& pdf = document.pdf();
  if (QPDFPageDocumentHelper(pdf).getAllPages().empty() && !document.warnings().empty()) {
    fail_for_lost_pages(pdf, 0, 0);
  }
}

}  // namespace

void check_success(const Document& document, const Conversion* conversion,
                   std::exception_ptr failure) {
  const std::vector<QPDFExc>& warnings = document.warnings();
  if (std::any_of(warnings.begin(), warnings.end(), tells_of_lost_memory)) {
    throw Failed(FailureKind::kOutOfMemory, "");
  }
  // Before the failure on the way: a lost page, listed as nothing, fails
  // the conversion for want of a media box, but the loss is the cause.
  check_no_page_lost(document);
  if (failure) std::rethrow_exception(failure);
  if (auto written = conversion->failure()) throw *written;
  check_some_page_kept(document);
}

}  // namespace uprightify
