// uprightify <input> <output>: writes a copy of a PDF in which every
// landscape page stands upright as a portrait page.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <qpdf/QPDF.hh>

#include "failure.h"
#include "incremental_update.h"
#include "last_resort.h"
#include "portrait.h"
#include "read_pdf.h"
#include "success_gate.h"
#include "write_pdf.h"

namespace {

const char kVersion[] = UPRIGHTIFY_VERSION;  // the project version, from CMake

// QPDF's writer copies every stream into a buffer of its own before it
// writes it out. glibc serves buffers over 128 KiB from fresh mappings and
// unmaps them when freed, so each image of a document cost page faults on
// new memory. Keeping freed memory for the next buffer halves the time of
// a document of images; the most memory held at once stays the same.
//
// Buffers up to 32 MiB (a large image) come from the heap rather than a
// mapping of their own; up to 64 MiB freed at the top of the heap stay
// with the process for the next buffer, twice the largest so served.
constexpr int kLargestHeapBuffer = 32 << 20;
constexpr int kFreedMemoryKept = 2 * kLargestHeapBuffer;

void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBuffer);
  ::mallopt(M_TRIM_THRESHOLD, kFreedMemoryKept);
}

// How the result is written, of three ways. With nothing turned, from a
// file read as it stands: the input's own bytes, so that nothing a
// rewrite would disturb is lost (signatures, fast web view, archive
// metadata). With pages turned in a signed file read as it stands: the
// input's own bytes and one incremental update, so that each signature
// still covers the revision it signed. Any other: a new file.
void write_result(const uprightify::Document& document, const uprightify::Conversion& conversion,
                  const std::optional<uprightify::ObjectSnapshot>& signed_before,
                  uprightify::Output& output) {
  if (document.read_as_is() && conversion.turned() == 0) {
    return uprightify::copy_input(document, output);
  }
  if (document.read_as_is() && signed_before) {
    if (auto file = uprightify::updated_file(document)) {
      return uprightify::write_update(document, *file, signed_before->changed(document.pdf()),
                                      output);
    }
  }
  uprightify::write_pdf(document.pdf(), output);
}

// Read, turn, write, and only then decide: nothing the run writes takes
// the place of a file before every check has passed.
void run(const std::string& input, const std::string& output_path) {
  uprightify::Document document = uprightify::read_pdf(input);
  std::optional<uprightify::Conversion> conversion;
  std::unique_ptr<uprightify::Output> output;
  std::exception_ptr failure;
  try {
    uprightify::refuse_encrypted(document.pdf());
    std::optional<uprightify::ObjectSnapshot> signed_before;
    if (document.read_as_is() && uprightify::holds_signature(document.pdf())) {
      signed_before.emplace(document.pdf());
    }
    conversion = uprightify::portrait_pdf(document.pdf());
    output = std::make_unique<uprightify::Output>(output_path, document);
    write_result(document, *conversion, signed_before, *output);
  } catch (...) {
    failure = std::current_exception();
  }
  uprightify::check_success(document, conversion ? &*conversion : nullptr, failure);
  output->commit();
}

// Every failure ends up here, in the one form the tool prints.
uprightify::Failed as_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const uprightify::Failed& failed) {
    return failed;
  } catch (const std::bad_alloc&) {  // an impossible size asked for
    return uprightify::Failed(uprightify::FailureKind::kOutOfMemory, "");
  } catch (const std::exception& e) {
    uprightify::end_if_out_of_memory(e);
    return uprightify::PdfError(e.what());
  } catch (...) {
    return uprightify::PdfError("unknown error");
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  keep_freed_memory();
  if (argc != 3) {
    std::printf("uprightify %s\n\nSyntax: uprightify <input> <output>\n\n", kVersion);
    return 1;
  }
  uprightify::install_last_resorts();
  try {
    run(argv[1], argv[2]);
  } catch (...) {
    std::printf("Failed:\n%s\n\n",
                uprightify::printed_form(as_failure(std::current_exception())).c_str());
    return 1;
  }
  return 0;
}
