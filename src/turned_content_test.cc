#include "turned_content.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace uprightify
