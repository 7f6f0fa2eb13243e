// The whole road on arbitrary bytes, in memory: read, refuse encryption,
// turn, write. Failures are fine; crashes, hangs and leaks are not.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "portrait.h"
#include "read_pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("fuzz.pdf", reinterpret_cast<const char*>(data), size);
    uprightify::refuse_encrypted(pdf);
    uprightify::portrait_pdf(pdf);
    Pl_Discard discard;
    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&discard);
    writer.write();
  } catch (const std::exception&) {
    // The tool prints these and exits 1.
  }
  return 0;
}
