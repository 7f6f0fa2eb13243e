#include "portrait.h"

#include <memory>

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "failure.h"
#include "mediabox.h"
#include "quarter_turn.h"
#include "turned_content.h"

namespace uprightify {

namespace {

QPDFObjectHandle box_array(const Box& box) {
  return QPDFObjectHandle::newArray({
      QPDFObjectHandle::newReal(box.x0), QPDFObjectHandle::newReal(box.y0),
      QPDFObjectHandle::newReal(box.x1), QPDFObjectHandle::newReal(box.y1)});
}

void turn_page(QPDF& pdf, QPDFPageObjectHelper& page, const Box& mediabox,
               TurnedContent& content) {
  QPDFObjectHandle dict = page.getObjectHandle();
  const std::string cm = cm_operator(quarter_turn_matrix(mediabox.y1));
  // New objects replace the page's keys: the old content streams and an
  // inherited media box may be shared with other pages.
  dict.replaceKey("/Contents", content.make_stream(pdf, cm, page.getPageContents()));
  dict.replaceKey("/MediaBox", box_array(turned_box(mediabox, mediabox.y1)));
}

}  // namespace

void portrait_pdf(QPDF& pdf) {
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  if (pages.empty() && pdf.anyWarnings()) {
    // A damaged file rebuilt into nothing: writing an empty document
    // would pass off the loss as success.
    throw PdfError(pdf.getFilename() + ": no pages could be recovered from the damaged file");
  }
  auto content = std::make_shared<TurnedContent>();
  for (auto& page : pages) {
    const Box mediabox = mediabox_to_tuple(page.getAttribute("/MediaBox", false));
    if (is_landscape(mediabox)) turn_page(pdf, page, mediabox, *content);
  }
}

}  // namespace uprightify
