// The file identifier (the trailer's /ID) of a rewritten output, the same
// on every run.
//
// QPDF seeds the identifier's second half with the clock and the output's
// name, so that two runs on one input differ and two inputs converted
// within one second may share it; and QPDFWriter offers no way to set it.
// Told to write a fixed placeholder instead (setStaticID), it writes that
// as one write of its own right after the write of " /ID [" and of the
// first half, in each trailer it writes (two in a linearized file). The
// output's pipeline hands every write through an IdentifierFiller, which
// puts the identifier in place of the placeholder there, and only there:
// stream data that happens to hold the same bytes is never touched.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>

#include "read_pdf.h"

namespace uprightify {

// 16 bytes derived from every byte of the input, the same on every run:
// different inputs get different ones, and the input's own /ID is another,
// but for a chance of one in 2^128.
std::string input_digest(const Document& document);

// The first half of the document's own /ID, as QPDFWriter keeps it; empty
// where it has none.
std::string own_first_half(QPDF& pdf);

class IdentifierFiller {
 public:
  // The identifier: the input's own first half, or where it has none
  // (`own_first` empty), `digest()`; and `digest()` as its second half.
  // `digest` is asked once, when the first identifier is written.
  IdentifierFiller(std::string own_first, std::function<std::string()> digest);

  // For a document about to be written; its digest is worked out on
  // another core meanwhile.
  explicit IdentifierFiller(const Document& document);

  // What to write in place of `data`: `data` itself, or the identifier's
  // half where `data` is QPDFWriter's placeholder for it.
  std::string_view pass(std::string_view data);

  // Throws unless QPDFWriter wrote an identifier, and every one it wrote
  // was filled in: a placeholder never goes out in silence.
  void check() const;

 private:
  enum class Next { kAnchor, kFirstHalf, kSecondHalf };
  std::string_view filled(std::string_view placeholder);

  std::string own_first_;  // as QPDFWriter writes it: <hex>
  std::function<std::string()> digest_;
  std::string hex_digest_;  // <hex>, once asked for
  Next next_ = Next::kAnchor;
  int filled_ = 0;
  bool misplaced_ = false;
  std::exception_ptr failure_;  // of digest()
};

}  // namespace uprightify
