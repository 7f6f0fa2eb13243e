#include "portrait.h"

#include <memory>

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "annotations.h"
#include "failure.h"
#include "navigation.h"
#include "patterns.h"
#include "pdf_numbers.h"
#include "turned_content.h"

namespace uprightify {

namespace {

// Everything on a page that must turn with its drawing.
class PageTurner {
 public:
  explicit PageTurner(QPDF& pdf) : pdf_(pdf) {}

  void turn(QPDFPageObjectHelper& page, int number, const Box& mediabox) {
    QPDFObjectHandle dict = page.getObjectHandle();
    const double y1 = mediabox.y1;
    const Matrix m = quarter_turn_matrix(y1);
    // New objects replace the page's keys: the old content streams and
    // inherited boxes may be shared with other pages.
    dict.replaceKey("/Contents",
                    content_->make_stream(pdf_, number, cm_operator(m), page.getPageContents()));
    dict.replaceKey("/MediaBox", box_array(turned_box(mediabox, y1)));
    turn_other_boxes(page, y1);
    // A thumbnail shows the page as it was; viewers draw their own for a
    // page without one.
    dict.removeKey("/Thumb");
    for (auto& annotation : page.getAnnotations()) {
      annotations_.turn(annotation.getObjectHandle(), y1);
    }
    patterns_.turn(page, m);
    tops_.emplace(dict.getObjGen(), y1);
  }

  // Turns what leads into the turned pages, and gives the new content
  // streams their data, once every page is turned.
  Conversion finish() {
    turn_ways_in(pdf_, tops_);
    content_->finish(pdf_);
    return Conversion(content_, static_cast<int>(tops_.size()));
  }

 private:
  // A crop box equal to the old media box, left alone, would cut a third
  // of the turned page away. A crop box may be inherited; the others not.
  static void turn_other_boxes(QPDFPageObjectHelper& page, double y1) {
    QPDFObjectHandle dict = page.getObjectHandle();
    for (const char* key : {"/CropBox", "/BleedBox", "/TrimBox", "/ArtBox"}) {
      auto box = rectangle_of(page.getAttribute(key, false));
      if (!box) continue;
      const Box turned = turned_box(*box, y1);
      if (turned.finite()) dict.replaceKey(key, box_array(turned));
    }
  }

  QPDF& pdf_;
  std::shared_ptr<TurnedContent> content_ = std::make_shared<TurnedContent>();
  AnnotationTurner annotations_;
  PatternTurner patterns_;
  TurnedTops tops_;
};

}  // namespace

std::optional<Failed> Conversion::failure() const { return content_->failure(); }

Conversion portrait_pdf(QPDF& pdf) {
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  PageTurner turner(pdf);
  int number = 0;
  for (auto& page : pages) {
    ++number;
    const Box mediabox = mediabox_to_tuple(page.getAttribute("/MediaBox", false));
    if (is_landscape(mediabox)) turner.turn(page, number, mediabox);
  }
  return turner.finish();
}

}  // namespace uprightify
