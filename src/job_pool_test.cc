#include "job_pool.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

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

// wait_until() returns once what it waits for is done, whoever ran it, and
// throws where a job failed instead of waiting for ever on what it never
// did.
TEST(JobPool, WaitUntilReturnsOrThrows) {
  JobPool pool(1 << 20);
  std::atomic<bool> done[50] = {};
  for (int i = 0; i < 50; ++i) pool.add(1, [&, i] { done[i] = true; });
  pool.wait_until([&] { return done[40].load(); });
  EXPECT_TRUE(done[40]);

  std::atomic<bool> never{false};
  pool.add(1, [] { throw std::runtime_error("failed"); });
  EXPECT_THROW(pool.wait_until([&] { return never.load(); }), std::runtime_error);
  pool.wait();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(done[i]) << i;
}

// Where no thread can be started (here: no address space left for its
// stack), the caller runs every job itself, on its own thread.
TEST(JobPool, RunsEveryJobWhenNoThreadStarts) {
#ifdef UPRIGHTIFY_SANITIZED
  GTEST_SKIP() << "address-space limits mean nothing under AddressSanitizer";
#endif
  pid_t child = fork();
  if (child == 0) {
    // A little more than in use now: less than one thread's stack.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256 << 10);
    rlimit as{limit, limit};
    setrlimit(RLIMIT_AS, &as);
    std::atomic<int> runs{0}, elsewhere{0};
    const std::thread::id caller = std::this_thread::get_id();
    JobPool pool(1 << 20);
    for (int i = 0; i < 100; ++i) {
      pool.submit(JobPool::kBytesWorthAThread, [&] {
        ++runs;
        if (std::this_thread::get_id() != caller) ++elsewhere;
      });
    }
    pool.wait();
    _exit(runs == 100 && elsewhere == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Jobs that add up to less than a thread is worth run on the caller, each
// at once; more, and the others take their share.
TEST(JobPool, StartsThreadsOnlyForWorkWorthThem) {
  const std::thread::id caller = std::this_thread::get_id();
  JobPool pool(1 << 30);
  const size_t small = JobPool::kBytesWorthAThread / 10;
  for (int i = 0; i < 9; ++i) {
    bool ran_here = false;
    pool.submit(small, [&] { ran_here = std::this_thread::get_id() == caller; });
    EXPECT_TRUE(ran_here) << i;
  }
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no thread to start";
  std::atomic<int> elsewhere{0};
  std::atomic<bool> all_in{false};
  // Once every job is in, the caller's hold it until a thread has taken
  // one, however long a loaded machine keeps the threads from starting;
  // where none starts, they hold it no longer than this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 100; ++i) {
    pool.submit(small, [&] {
      if (std::this_thread::get_id() != caller) {
        ++elsewhere;
        return;
      }
      while (all_in && elsewhere == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  all_in = true;
  pool.wait();
  EXPECT_GT(elsewhere, 0);
}

}  // namespace
}  // namespace uprightify
