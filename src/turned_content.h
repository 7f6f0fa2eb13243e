// The single content stream of a turned page: the turn, the page's own
// drawing, and the restore. Each page is looked at once when it is turned
// and produced while the writer writes the file, so that only one page's
// content is in memory at a time, and mostly not even that.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "deflate_splice.h"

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
  enum class Plan {
    kSplice,      // every stream Flate: their compressed blocks, joined
    kDecoded,     // the decoded streams as they are; the writer compresses
    kRebalanced,  // decoded, with the restores that would undo the turn left out
  };
  struct Page {
    std::string prefix;
    std::vector<QPDFObjectHandle> originals;
    Plan plan;
    std::vector<DeflateLayout> layouts;  // kSplice: one per original
    uint32_t adler = 1;                  // kSplice: of the whole content
  };

  static Plan plan_for(Page& page);
  static void write_spliced(const Page& page, Pipeline* pipeline);
  static void write_decoded(const Page& page, Pipeline* pipeline);

  std::map<QPDFObjGen, Page> pages_;
};

// What the tool wraps around the drawing, and between its streams.
inline constexpr char kSeparator[] = "\n";
inline constexpr char kSuffix[] = "\nQ\n";

// The page's content streams decoded and joined as one sequence, with a
// newline between streams (they may only be split between tokens).
std::string joined_content(const std::vector<QPDFObjectHandle>& streams);

}  // namespace uprightify
