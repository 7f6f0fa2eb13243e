#include "job_pool.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "splice_support.h"
#include "turned_content.h"

namespace uprightify {
namespace {

// Every job runs once, and no more bytes are held at a time than allowed
// (or than one job holds, if that is more).
TEST(JobPool, RunsEveryJobWithinTheByteLimit) {
  constexpr size_t kLimit = 1000;
  // Counted once submit() returns: a job may finish even before that.
  std::atomic<long> held{0}, most_held{0};
  std::atomic<size_t> runs{0};
  {
    JobPool pool(kLimit);
    for (size_t i = 0; i < 2000; ++i) {
      size_t bytes = i % 7 == 0 ? 1500 : i % 100;
      pool.submit(bytes, [&, bytes] {
        ++runs;
        held -= static_cast<long>(bytes);
      });
      most_held = std::max(most_held.load(), held += static_cast<long>(bytes));
    }
    pool.wait();
  }
  EXPECT_EQ(runs, 2000u);
  EXPECT_LE(most_held, 1500);
}

TEST(JobPool, WaitThrowsWhatAJobThrew) {
  JobPool pool(1 << 20);
  std::atomic<int> runs{0};
  for (int i = 0; i < 100; ++i) {
    pool.submit(1, [&, i] {
      ++runs;
      if (i == 50) throw std::runtime_error("job 50");
    });
  }
  EXPECT_THROW(
      {
        try {
          pool.wait();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "job 50");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(runs, 100);
  pool.wait();  // the failure is reported once
}

// Pages scanned side by side on every core come out as each does alone:
// nothing in inflating or scanning is shared between threads.
TEST(JobPool, ScansPagesOnManyThreadsAsOnOne) {
  std::vector<std::vector<std::string>> pages;
  for (int page = 0; page < 16; ++page) {
    std::string drawing;
    for (int i = 0; i < 20000; ++i) {
      drawing += (i + page) % 97 == 0 ? "Q\n" : "q " + std::to_string(i * page) + " 0 m l S Q\n";
    }
    pages.push_back({splice_support::compress(drawing, page % 9 + 1, 15, Z_DEFAULT_STRATEGY),
                     splice_support::compress("(" + std::to_string(page) + ") Tj", 6, 15, Z_DEFAULT_STRATEGY)});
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
