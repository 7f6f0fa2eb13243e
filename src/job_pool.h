// Work handed to the machine's other cores while the caller goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace uprightify {

// Jobs that touch nothing shared, run in any order: the workers start
// the newest waiting job, the caller the oldest. The bytes a job holds
// are counted from submit() or add() until it is done; past
// `max_pending_bytes`, submit() has the caller run waiting jobs itself
// rather than let more pile up. Until the jobs submitted add up to
// `kBytesWorthAThread`, and on a machine with one core, or where no
// thread can be started, the caller runs every job, at once.
class JobPool {
 public:
  // Compressed drawing the caller inflates and scans in about the time a
  // thread takes to start (0.1-0.2 ms): a small document's pages are
  // scanned sooner on the caller's own core.
  static constexpr size_t kBytesWorthAThread = 32 << 10;

  explicit JobPool(size_t max_pending_bytes);
  ~JobPool();  // drops jobs not yet started, waits for the running ones
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  void submit(size_t bytes, std::function<void()> job);
  // Whether jobs hold fewer than `bytes`.
  bool holds_less_than(size_t bytes);
  // As submit(), for a caller that asked holds_less_than() first: the
  // caller never runs waiting jobs, and this job may take the bytes held
  // past the most allowed.
  void add(size_t bytes, std::function<void()> job);
  // Returns once `done()` holds, running waiting jobs (the oldest first)
  // meanwhile; `done` is asked with no job starting or ending. Throws what
  // the first failed job threw.
  void wait_until(const std::function<bool()>& done);
  // Returns once every job is done; throws what the first failed job threw.
  void wait();

 private:
  struct Job {
    size_t bytes;
    std::function<void()> run;
  };
  void start_workers();
  void queue(size_t bytes, std::function<void()> job, bool make_room);
  void work();
  // Runs the oldest waiting job, or the newest, with the lock released.
  // The caller waits for the oldest first, and runs those itself; the
  // workers take the newest, so that the two seldom wait on each other.
  void run_next(std::unique_lock<std::mutex>& lock, bool newest = false);

  const size_t max_pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> waiting_;
  size_t pending_bytes_ = 0;
  size_t submitted_bytes_ = 0;  // in all, until the workers start
  size_t running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
  bool started_ = false;
};

}  // namespace uprightify
