// The whole road on arbitrary bytes, as the tool takes it: read (by the
// tool's own rules where QPDF cannot read it as it stands), refuse encryption, turn, write
// (to /dev/null) and check. Failures are fine; crashes, hangs, leaks and
// inputs that take longer than scripts/run-fuzzers allows are not. Its
// hand-made seeds (fuzz/seeds/road) each turn a landscape page: a signed
// file, which takes the road of the incremental update, and a linearized
// one, which is written linearized. The damaged files the tests build
// (tests/damaged_shapes.h) seed it too, the road that reads a file from its
// bytes alone: the smaller ones are kept in fuzz/seeds/road, and
// scripts/run-fuzzers writes every one anew before a run, the larger ones,
// up to a megabyte, too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDFLogger.hh>

#include "convert.h"
#include "output.h"
#include "read_pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // QPDF's notes on damage, for every input, would drown the fuzzer's own.
  static const bool quiet = [] {
    QPDFLogger::defaultLogger()->setWarn(std::make_shared<Pl_Discard>());
    return true;
  }();
  (void)quiet;
  static const uprightify::Output output("/dev/null", -1);
  try {
    uprightify::convert(
        uprightify::read_pdf("fuzz.pdf", std::string(reinterpret_cast<const char*>(data), size)),
        output.file());
  } catch (const std::exception&) {
    // The tool prints these and exits 1.
  }
  return 0;
}
