#include "convert.h"

#include <exception>
#include <optional>

#include "incremental_update.h"
#include "linearized.h"
#include "portrait.h"
#include "success_gate.h"
#include "write_pdf.h"

namespace uprightify {

namespace {

// How the result is written, of three ways. With nothing turned, from a
// file read as it stands: the input's own bytes, so that nothing a
// rewrite would disturb is lost (signatures, fast web view, archive
// metadata). With pages turned in a signed file read as it stands: the
// input's own bytes and one incremental update, so that each signature
// still covers the revision it signed; an update cannot keep fast web
// view. Any other: a new file, linearized where the input was.
void write_result(const Document& document, const Conversion& conversion,
                  const std::optional<ObjectSnapshot>& signed_before, const OutputFile& output) {
  if (document.read_as_is() && conversion.turned() == 0) {
    return copy_input(document, output);
  }
  if (document.read_as_is() && signed_before) {
    if (auto file = updated_file(document)) {
      conversion.settle();
      return write_update(document, *file, signed_before->changed(document.pdf()), output);
    }
  }
  write_pdf(document, output, /*linearize=*/keep_fast_web_view(document));
}

}  // namespace

void convert(const Document& document, const OutputFile& output) {
  std::optional<Conversion> conversion;
  std::exception_ptr failure;
  try {
    refuse_encrypted(document.pdf());
    // Read before anything listed the pages, which may have mended it.
    if (const auto& failed = document.page_tree().mediabox_failure) throw *failed;
    // Before anything lists the pages, which would fail on it in words
    // that differ from one QPDF to the next.
    if (const auto& loop = document.page_tree().loop_failure) throw *loop;
    std::optional<ObjectSnapshot> signed_before;
    if (document.read_as_is() && holds_signature(document.pdf())) {
      signed_before.emplace(document.pdf());
    }
    conversion = portrait_pdf(document.pdf(), /*in_page_order=*/signed_before.has_value());
    output.check();
    write_result(document, *conversion, signed_before, output);
  } catch (...) {
    failure = std::current_exception();
  }
  check_success(document, conversion ? &*conversion : nullptr, failure);
}

}  // namespace uprightify
