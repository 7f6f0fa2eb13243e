#include "portrait.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "annotations.h"
#include "failure.h"
#include "last_resort.h"
#include "navigation.h"
#include "patterns.h"
#include "pdf_numbers.h"
#include "turned_content.h"

namespace uprightify {

namespace {

// Marks an indirect object as seen; true the first time. A direct object
// is reached only through its one container, so it always counts as new.
bool first_time(QPDFObjectHandle object, std::set<QPDFObjGen>& seen) {
  return !object.isIndirect() || seen.insert(object.getObjGen()).second;
}

// Pages whose drawing is scanned before QPDF lists the pages, at most: a
// head start for other cores, and no more than a moment's work here.
constexpr int kMostPagesLookedAhead = 256;

// Everything on a page that must turn with its drawing.
class PageTurner {
 public:
  PageTurner(QPDF& pdf, bool in_page_order)
      : pdf_(pdf), content_(std::make_shared<TurnedContent>(pdf, in_page_order)) {}

  void turn(QPDFPageObjectHelper& page, int number, const Box& mediabox) {
    QPDFObjectHandle dict = page.getObjectHandle();
    const double y1 = mediabox.y1;
    const Matrix m = quarter_turn_matrix(y1);
    // New objects replace the page's keys: the old content streams and
    // inherited boxes may be shared with other pages. The new content
    // stream is made once every page is turned.
    contents_.emplace_back(dict, content_->add(number, cm_operator(m), page.getPageContents()));
    dict.replaceKey("/MediaBox", box_array(turned_box(mediabox, y1)));
    turn_other_boxes(page, y1);
    // A thumbnail shows the page as it was; viewers draw their own for a
    // page without one.
    dict.removeKey("/Thumb");
    for (auto& annotation : page.getAnnotations()) {
      annotations_.turn(annotation.getObjectHandle(), y1);
    }
    patterns_.turn(page, m);
    turn_beads(dict.getKey("/B"), y1);
    tops_.emplace(dict.getObjGen(), y1);
  }

  // Starts scanning the drawing of the first landscape pages while QPDF
  // lists every page, which in a long document takes a while: the page
  // tree walked as it stands, in order, as far as other cores have room.
  // Only a head start: turn() takes what it finds, and meets any fault on
  // the way itself.
  void look_ahead() {
    try {
      std::vector<std::pair<QPDFObjectHandle, int>> path;  // nodes, and the next kid of each
      std::set<QPDFObjGen> seen;
      int pages = 0;
      auto visit = [&](QPDFObjectHandle node) {
        if (!node.isDictionary() || !first_time(node, seen)) return;
        if (node.getKey("/Kids").isArray()) {
          path.emplace_back(node, 0);
          return;
        }
        ++pages;
        QPDFPageObjectHelper page(node);
        const Box mediabox = mediabox_to_tuple(page.getAttribute("/MediaBox", false));
        if (is_landscape(mediabox)) content_->look_ahead(page.getPageContents());
      };
      visit(pdf_.getRoot().getKey("/Pages"));
      while (!path.empty() && pages < kMostPagesLookedAhead && content_->wants_look_ahead()) {
        QPDFObjectHandle kids = path.back().first.getKey("/Kids");
        const int next = path.back().second++;
        if (next < kids.getArrayNItems()) {
          visit(kids.getArrayItem(next));
        } else {
          path.pop_back();
        }
      }
    } catch (const std::exception& e) {
      end_if_out_of_memory(e);
    }
  }

  // Turns what leads into the turned pages, and gives the new content
  // streams their data, once every page is turned.
  Conversion finish(const std::vector<QPDFPageObjectHelper>& pages) {
    turn_thread_beads();
    turn_ways_in(pdf_, pages, tops_);
    content_->finish();
    for (auto& [dict, which] : contents_) dict.replaceKey("/Contents", content_->stream(which));
    return Conversion(content_, static_cast<int>(tops_.size()));
  }

 private:
  // A crop box equal to the old media box, left alone, would cut a third
  // of the turned page away. A crop box may be inherited; the others not.
  static void turn_other_boxes(QPDFPageObjectHelper& page, double y1) {
    QPDFObjectHandle dict = page.getObjectHandle();
    for (const char* key : {"/CropBox", "/BleedBox", "/TrimBox", "/ArtBox"}) {
      turn_rectangle(dict, key, page.getAttribute(key, false), y1);
    }
  }

  // The beads of article threads that lie on the page, listed in its /B:
  // each turns once, with its page.
  void turn_beads(QPDFObjectHandle beads, double y1) {
    if (!beads.isArray()) return;
    for (auto& bead : beads.aitems()) {
      if (bead.isDictionary() && first_time(bead, turned_beads_)) {
        turn_rectangle(bead, "/R", y1);
      }
    }
  }

  // A bead whose /P names a turned page that does not list it.
  void turn_thread_beads() {
    auto threads = pdf_.getRoot().getKey("/Threads");
    if (tops_.empty() || !threads.isArray()) return;
    std::set<QPDFObjGen> walked;
    for (auto& thread : threads.aitems()) {
      if (!thread.isDictionary()) continue;
      // The beads of a thread form a ring through /N.
      for (auto bead = thread.getKey("/F"); bead.isDictionary() && first_time(bead, walked);
           bead = bead.getKey("/N")) {
        auto page = bead.getKey("/P");
        auto top = page.isIndirect() ? tops_.find(page.getObjGen()) : tops_.end();
        if (top == tops_.end()) continue;
        turn_beads(QPDFObjectHandle::newArray({bead}), top->second);
      }
    }
  }

  QPDF& pdf_;
  std::shared_ptr<TurnedContent> content_;
  // Each turned page, and which new content stream it takes.
  std::vector<std::pair<QPDFObjectHandle, size_t>> contents_;
  AnnotationTurner annotations_;
  PatternTurner patterns_;
  TurnedTops tops_;
  std::set<QPDFObjGen> turned_beads_;
};

}  // namespace

std::optional<Failed> Conversion::failure() const { return content_->failure(); }

void Conversion::settle() const { content_->settle(); }

Conversion portrait_pdf(QPDF& pdf, bool in_page_order) {
  PageTurner turner(pdf, in_page_order);
  turner.look_ahead();
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  int number = 0;
  for (auto& page : pages) {
    ++number;
    const Box mediabox = mediabox_to_tuple(page.getAttribute("/MediaBox", false));
    if (is_landscape(mediabox)) turner.turn(page, number, mediabox);
  }
  return turner.finish(pages);
}

}  // namespace uprightify
