// uprightify <input> <output>: writes a copy of a PDF in which every
// landscape page stands upright as a portrait page.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "convert.h"
#include "failure.h"
#include "last_resort.h"
#include "output.h"
#include "read_pdf.h"
#include "sandbox.h"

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

// Prints the run's failure; returns the exit status it gives.
int report(std::exception_ptr error) {
  std::printf("Failed:\n%s\n\n", uprightify::printed_form(as_failure(error)).c_str());
  return 1;
}

// What the locked-in part of the run does: reads the document and writes
// the PDF to `output`, which it was handed. Its exit status says whether
// the output may be committed.
int read_and_write(uprightify::Input& input, const uprightify::OutputFile& output) {
  try {
    // The document is never taken apart: freeing its objects one by one
    // costs as much as writing a large one, and the system takes the
    // memory back at once when the process ends. Held where the leak
    // checker of the sanitized build sees it is still in reach.
    static const uprightify::Document* document = nullptr;
    document = new uprightify::Document(uprightify::read_pdf(std::move(input)));
    uprightify::convert(*document, output);
  } catch (...) {
    return report(std::current_exception());
  }
  return 0;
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
    // Every path is settled first: the input opened, the output's place
    // found (a failure to place it held, to be reported after the
    // input's), and what the C library would look up by name read.
    uprightify::Input input = uprightify::open_input(argv[1]);
    auto [output, file] = uprightify::place_output(argv[2], input.fd);
    uprightify::settle_lookups();
    // The rights by name over the output go to a process of its own,
    // which commits the output only once it is written.
    uprightify::CommitApart commit(std::move(output), argv[2], report);
    // Locked in: read, turned and written by a process that can reach
    // nothing but the output.
    uprightify::lock_in();
    return commit.finish(read_and_write(input, file));
  } catch (...) {
    return report(std::current_exception());
  }
  return 0;
}
