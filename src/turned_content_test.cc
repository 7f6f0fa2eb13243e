#include "turned_content.h"

#include <gtest/gtest.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>

#include "content_scan.h"
#include "job_pool.h"
#include "splice_support.h"

namespace uprightify {
namespace {

// Pages scanned side by side on every core come out as each does alone:
// nothing in inflating or scanning is shared between threads.
TEST(ScanFlate, SameOnManyThreadsAsOnOne) {
  std::vector<std::vector<std::string>> pages;
  for (int page = 0; page < 16; ++page) {
    std::string drawing;
    for (int i = 0; i < 20000; ++i) {
      drawing += (i + page) % 97 == 0 ? "Q\n" : "q " + std::to_string(i * page) + " 0 m l S Q\n";
    }
    pages.push_back(
        {splice_support::compress(drawing, page % 9 + 1, 15, Z_DEFAULT_STRATEGY),
         splice_support::compress(std::string("(").append(std::to_string(page)).append(") Tj"), 6,
                                  15, Z_DEFAULT_STRATEGY)});
  }
  std::vector<FlateScan> alone;
  for (auto& page : pages) alone.push_back(scan_flate(page));

  std::vector<FlateScan> together(pages.size() * 4);
  JobPool pool(64 << 20);
  for (size_t i = 0; i < together.size(); ++i) {
    pool.submit(1, [&, i] { together[i] = scan_flate(pages[i % pages.size()]); });
  }
  pool.wait();
  for (size_t i = 0; i < together.size(); ++i) {
    const FlateScan& want = alone[i % pages.size()];
    const FlateScan& got = together[i];
    SCOPED_TRACE(i);
    ASSERT_TRUE(got.spliceable);
    EXPECT_EQ(got.use, want.use);
    EXPECT_EQ(got.length, want.length);
    ASSERT_EQ(got.layouts.size(), want.layouts.size());
    for (size_t s = 0; s < want.layouts.size(); ++s) {
      EXPECT_EQ(got.layouts[s].adler, want.layouts[s].adler);
      EXPECT_EQ(got.layouts[s].end, want.layouts[s].end);
    }
  }
}

// A linearizing writer asks for each stream's data three times (once to
// plan the file, once for each of its two passes) and fails, or writes
// offsets that are wrong, unless every answer is the same. Here each way
// of writing a turned page is asked for again and again, in an order that
// reaches the last page first, while its dictionary still takes it to be
// spliced: the tool compresses that page itself.
TEST(TurnedContent, SameBytesEveryTimeTheWriterAsks) {
  using splice_support::compress;
  using splice_support::inflate_all;
  QPDF pdf;
  pdf.emptyPDF();
  auto flate = [&](const std::string& drawing) {
    auto stream = pdf.newStream();
    stream.replaceStreamData(compress(drawing, 6, 15, Z_DEFAULT_STRATEGY),
                             QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
    return stream;
  };
  const std::string lines = "0 0 m 100 100 l S\n";
  const std::string stray = "1 0 0 rg Q 0 0 10 10 re f\n";
  struct Case {
    const char* way;
    std::vector<QPDFObjectHandle> originals;
    std::string drawing;  // as it is turned
    bool flate;           // what the stream's dictionary says
  } cases[] = {
      {"spliced", {flate(lines), flate(lines)}, lines + kSeparator + lines, true},
      {"decoded", {pdf.newStream(lines)}, lines, false},
      {"rebalanced", {flate(stray)}, rebalanced(stray, stack_use(stray)), false},
      {"rebalanced and compressed here",
       {flate(stray + lines)},
       rebalanced(stray + lines, stack_use(stray + lines)),
       true},
  };
  const std::string cm = cm_operator(quarter_turn_matrix(595));
  auto content = std::make_shared<TurnedContent>(pdf, false);
  for (int page = 0; page < 4; ++page) content->add(page + 1, cm, cases[page].originals);
  content->finish();
  auto provide = [&](size_t which) {
    Pl_Buffer buffer("provided");
    content->provideStreamData(content->stream(which).getObjGen(), &buffer);
    auto data = buffer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  };
  const size_t order[] = {3, 0, 1, 2};
  std::vector<std::string> first(4);
  for (size_t which : order) first[which] = provide(which);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t which : order) EXPECT_TRUE(provide(which) == first[which]) << cases[which].way;
  }
  for (size_t which = 0; which < 4; ++which) {
    const Case& c = cases[which];
    SCOPED_TRACE(c.way);
    auto filter = content->stream(which).getDict().getKey("/Filter");
    EXPECT_EQ(filter.isNameAndEquals("/FlateDecode"), c.flate);
    const std::string turned = turn_prefix(cm) + c.drawing + kSuffix;
    EXPECT_TRUE((c.flate ? inflate_all(first[which]) : first[which]) == turned);
  }
  EXPECT_FALSE(content->failure());
}

// The first pages are scanned while QPDF lists the pages, by a walk of
// the tree of its own; QPDF may list others (it climbs from a page named
// as the tree to that page's parent). A drawing looked ahead at for a
// page never taken is let go, whether or not it could be scanned aside;
// one that could not (not Flate) is scanned as read when its page is.
TEST(TurnedContent, DrawingLookedAheadForPagesNeverTakenIsLetGo) {
  QPDF pdf;
  pdf.emptyPDF();
  const std::string drawing = "0 0 m 100 100 l S\n";
  auto flate = pdf.newStream();
  flate.replaceStreamData(
      splice_support::compress(drawing, 6, 15, Z_DEFAULT_STRATEGY),
      QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
  const std::vector<QPDFObjectHandle> plain = {pdf.newStream(drawing)}, compressed = {flate},
                                      taken = {pdf.newStream(drawing)};
  const std::string cm = cm_operator(quarter_turn_matrix(595));
  auto content = std::make_shared<TurnedContent>(pdf, false);
  for (const auto& originals : {plain, compressed, taken}) content->look_ahead(originals);
  content->add(1, cm, taken);
  content->finish();
  Pl_Buffer buffer("provided");
  content->provideStreamData(content->stream(0).getObjGen(), &buffer);
  auto data = buffer.getBufferSharedPointer();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
            turn_prefix(cm) + drawing + kSuffix);
  EXPECT_FALSE(content->failure());
}

}  // namespace
}  // namespace uprightify
