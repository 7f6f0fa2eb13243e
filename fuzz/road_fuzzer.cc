// The whole road on arbitrary bytes, in memory: read (searching for the
// catalog where QPDF finds none), refuse encryption, turn, write.
// Failures are fine; crashes, hangs and leaks are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "catalog_recovery.h"
#include "portrait.h"
#include "read_pdf.h"

// Read as the tool reads: a file QPDF finds no catalog in is searched.
std::unique_ptr<QPDF> read(std::string& bytes) {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  try {
    pdf->processMemoryFile("fuzz.pdf", bytes.data(), bytes.size());
    pdf->getRoot();
    return pdf;
  } catch (const QPDFExc& error) {
    if (!uprightify::lacks_catalog(error)) throw;
  }
  pdf = uprightify::read_with_found_catalog("fuzz.pdf", bytes);
  if (!pdf) throw std::runtime_error("no catalog");
  return pdf;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto pdf = read(bytes);
    uprightify::refuse_encrypted(*pdf);
    uprightify::portrait_pdf(*pdf);
    Pl_Discard discard;
    QPDFWriter writer(*pdf);
    writer.setOutputPipeline(&discard);
    writer.write();
  } catch (const std::exception&) {
    // The tool prints these and exits 1.
  }
  return 0;
}
