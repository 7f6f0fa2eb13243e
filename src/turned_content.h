// The single content stream of a turned page: the turn, the page's own
// drawing, and the restore. Each page's drawing is inflated and scanned on
// another core just ahead of the writer, and produced while the writer
// writes the file, so that only a few pages' content is in memory at a
// time, and the cores are busy from the first page to the last.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "content_scan.h"
#include "deflate_splice.h"
#include "failure.h"
#include "job_pool.h"

namespace uprightify {

// What one pass over a page's Flate streams learns: where the deflate
// data of each ends, and how the drawing uses the graphics state stack.
struct FlateScan {
  bool spliceable = false;  // every stream plain zlib, whole and intact
  std::vector<DeflateLayout> layouts;
  StackUse use;         // by the quick scan, separators included
  uint64_t length = 0;  // of the drawing
};

// The scan of compressed streams held in memory. Touches nothing shared.
FlateScan scan_flate(const std::vector<std::string>& compressed);

// What the tool wraps around the drawing, and between its streams.
inline constexpr char kSeparator[] = "\n";
inline constexpr char kSuffix[] = "\nQ\n";

// What comes before the drawing: save the graphics state, turn.
std::string turn_prefix(const std::string& cm);

class TurnedContent : public QPDFObjectHandle::StreamDataProvider,
                      public std::enable_shared_from_this<TurnedContent> {
 public:
  // Create with std::make_shared: each stream it makes holds it.
  // New streams are made once every page is taken (see finish()), or, with
  // `in_page_order`, as each page is taken: numbered in page order among
  // the other new objects the pages need, as an incremental update, which
  // writes QPDF's own numbers, has always numbered them.
  TurnedContent(QPDF& pdf, bool in_page_order);
  ~TurnedContent() override;

  // Takes a page's drawing, `originals` in order, to be turned by `cm`:
  // wrapped in "q <cm>" ... "Q" in a new stream. Returns which new stream
  // draws it: pages that draw the same streams turned the same way share
  // one, as they shared the old ones. Other cores start scanning the
  // drawing meanwhile. `page_number` (from 1) names the page in failures.
  size_t add(int page_number, const std::string& cm, std::vector<QPDFObjectHandle> originals);
  // Whether other cores have room for more pages to scan ahead of add():
  // pages read as QPDF lists the pages, before any is added.
  bool wants_look_ahead();
  // Starts scanning `originals` on another core, for a page that add()
  // will take with the same originals.
  void look_ahead(const std::vector<QPDFObjectHandle>& originals);
  // Makes the new streams, once every page is taken, and gives them their
  // data. New objects are made only now: the first makes QPDF read every
  // object of the file, which the pages taken have mostly done already,
  // while other cores scanned.
  //
  // How each stream is made (see Plan) is decided as the writer comes to
  // it, in the order the streams were made, which is QPDF's writer's
  // order for most pages: the next stream is decided while the writer asks
  // for this one's data, before it reads the next one's dictionary.
  // Meanwhile other cores scan the pages after. A page the writer comes to
  // sooner (one an open action or a destination names before the page
  // tree does) is written as its dictionary was first set: spliced where
  // it can be, compressed here where not.
  //
  // A linearizing writer asks for each stream's data three times: as it
  // plans the file, in page order, which decides each stream as above;
  // then on each of its two passes, the first page first, when every
  // stream is decided. Each time it gets the same bytes, however they are
  // made: its second pass must find each object where the first put it.
  void finish();
  // The new stream `add` said, once made.
  QPDFObjectHandle stream(size_t which) const;
  // Decides how every stream is made now, for a writer that comes to
  // them in an order of its own.
  void settle();
  // The first failure while a stream was decided or its data written:
  // Pdf.PDFError("page N: content 4 0 R cannot be decoded") where the
  // drawing cannot be read whole.
  const std::optional<Failed>& failure() const { return failure_; }

  void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override;

 private:
  enum class Plan {
    kSplice,      // every stream Flate: their compressed blocks, joined
    kDecoded,     // the decoded streams as they are; the writer compresses
    kRebalanced,  // decoded, with the restores that would undo the turn left out
  };
  // A page's inflating and scanning, done on another core, and the
  // compressed streams it was given, which a spliced page is written from.
  struct Scan {
    std::vector<std::string> compressed;  // read only by the scan until done
    size_t bytes = 0;                     // of them kept for the writer
    FlateScan result;
    std::atomic<bool> done = false;
  };
  struct Page {
    int number = 0;                       // the first page drawn by it
    size_t place = 0;                     // in the order the streams were made
    QPDFObjGen stream;                    // the new stream, once made
    const std::string* prefix = nullptr;  // one of `prefixes_`
    std::vector<QPDFObjectHandle> originals;
    std::shared_ptr<Scan> scan;  // where started on another core
    bool read = false;           // for a scan aside, whether or not one started
    bool decided = false;
    bool failed = false;
    bool flate_in_dict = false;  // what its dictionary says the writer gets
    Plan plan = Plan::kDecoded;
    std::vector<DeflateLayout> layouts;  // kSplice: one per original
    // kSplice: the originals' compressed bytes as the scan read them, kept
    // until the writer first asks (`held` of them), or none.
    std::vector<std::string> compressed;
    size_t held = 0;
    StackUse use;  // kRebalanced: the restores to leave out
  };

  void read_ahead();
  void make_stream(Page& page);
  void start_scan(Page& page);
  std::shared_ptr<Scan> scan_aside(const std::vector<QPDFObjectHandle>& originals);
  void decide(Page& page);
  void decide_ahead(size_t place);
  void set_filter(Page& page, bool flate);
  static Plan plan_for(Page& page);
  static Failed on_page(const Page& page, const Failed& failure);
  void record(const Failed& failure);
  void let_go(Page& page);
  static void write_stream(const Page& page, Pipeline* pipeline);
  static void write_spliced(const Page& page, Pipeline* pipeline);
  static void write_decoded(const Page& page, Pipeline* pipeline);

  QPDF& pdf_;
  const bool in_page_order_;
  std::deque<Page> pages_;  // in the order they were added
  // Pages turned alike (most pages of most documents) share their prefix.
  std::set<std::string> prefixes_;
  std::map<QPDFObjGen, size_t> places_;  // of the new streams, once made
  size_t next_to_read_ = 0;
  size_t held_ = 0;       // compressed bytes read for scans and not yet let go
  bool writing_ = false;  // the writer has asked for data
  // The page drawing each `cm` and list of originals.
  std::map<std::pair<std::string, std::vector<QPDFObjGen>>, size_t> added_;
  // Scans started by look_ahead(), until their page is added; null for a
  // drawing that is scanned as it is read instead.
  std::map<std::vector<QPDFObjGen>, std::shared_ptr<Scan>> looked_ahead_;
  std::unique_ptr<JobPool> jobs_;
  std::optional<Failed> failure_;
};

// The page's content streams decoded and joined as one sequence, with a
// newline between streams (they may only be split between tokens).
std::string joined_content(const std::vector<QPDFObjectHandle>& streams);

}  // namespace uprightify
