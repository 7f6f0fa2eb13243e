#include "turned_content.h"

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>

#include "content_scan.h"
#include "failure.h"

namespace uprightify {

namespace {

// Decodes one content stream. A stream that cannot be decoded in full
// fails the run rather than losing part of the page's drawing.
void append_decoded(QPDFObjectHandle stream, std::string& out) {
  Pl_Buffer buffer("content");
  if (!stream.pipeStreamData(&buffer, nullptr, 0, qpdf_dl_generalized)) {
    throw PdfError("page content " + stream.getObjGen().unparse(' ') + " R cannot be decoded");
  }
  auto data = buffer.getBufferSharedPointer();
  out.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

}  // namespace

std::string joined_content(const std::vector<QPDFObjectHandle>& streams) {
  std::string content;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) content += '\n';
    append_decoded(streams[i], content);
  }
  return content;
}

QPDFObjectHandle TurnedContent::make_stream(QPDF& pdf, const std::string& cm,
                                            std::vector<QPDFObjectHandle> originals) {
  QPDFObjectHandle stream = pdf.newStream();
  pages_[stream.getObjGen()] = Page{cm, std::move(originals)};
  // The shared_ptr to this provider is held by the stream itself.
  stream.replaceStreamData(shared_from_this(), QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
  return stream;
}

void TurnedContent::provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) {
  const Page& page = pages_.at(og);
  const std::string drawing = joined_content(page.originals);
  // A Q with no q of the page's own would undo the turn.
  pipeline->writeString("q\n" + page.cm + "\n");
  pipeline->writeString(rebalanced(drawing, stack_use(drawing)));
  pipeline->writeString("\nQ\n");
  pipeline->finish();
}

}  // namespace uprightify
