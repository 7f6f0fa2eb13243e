// Standing the landscape pages of a document upright.
#pragma once

#include <memory>
#include <optional>

#include <qpdf/QPDF.hh>

#include "failure.h"

namespace uprightify {

class TurnedContent;

// A conversion whose turned drawing is still to be produced: that happens
// while the writer writes, one page at a time.
class Conversion {
 public:
  Conversion(std::shared_ptr<TurnedContent> content, int turned)
      : content_(std::move(content)), turned_(turned) {}
  // How many pages were turned.
  int turned() const { return turned_; }
  // Why a turned page's drawing could not be written, once it was due.
  std::optional<Failed> failure() const;
  // Decides how every turned page's drawing is written, which otherwise
  // happens as QPDF's writer comes to each page, for a writer that comes
  // to them in an order of its own.
  void settle() const;

 private:
  std::shared_ptr<TurnedContent> content_;
  int turned_;
};

// Turns every landscape page of `pdf` in place, first page to last. A page
// keeps its own page object, so outlines, links and named destinations
// still lead to it; its content, boxes, annotations and patterns turn with
// it, and so do the destinations and article beads that name spots on it.
// Everything else stays. Other pages are not touched.
// With `in_page_order`, the new objects are numbered as the pages turn,
// for an incremental update, which keeps QPDF's numbers.
Conversion portrait_pdf(QPDF& pdf, bool in_page_order = false);

}  // namespace uprightify
