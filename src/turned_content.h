// The single content stream of a turned page: the turn, the page's own
// drawing, and the restore, produced while the writer writes the file so
// that only one page's content is in memory at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace uprightify {

class TurnedContent : public QPDFObjectHandle::StreamDataProvider,
                      public std::enable_shared_from_this<TurnedContent> {
 public:
  // Create with std::make_shared: each stream it makes holds it.
  // A new stream drawing `originals` in order, wrapped in "q <cm>" ... "Q".
  QPDFObjectHandle make_stream(QPDF& pdf, const std::string& cm,
                               std::vector<QPDFObjectHandle> originals);

  void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override;

 private:
  struct Page {
    std::string cm;
    std::vector<QPDFObjectHandle> originals;
  };
  std::map<QPDFObjGen, Page> pages_;
};

// The page's content streams decoded and joined as one sequence, with a
// newline between streams (they may only be split between tokens).
std::string joined_content(const std::vector<QPDFObjectHandle>& streams);

}  // namespace uprightify
