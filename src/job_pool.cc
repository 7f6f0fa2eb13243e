#include "job_pool.h"

#include <algorithm>
#include <utility>

#include "cores.h"

namespace uprightify {

namespace {

// More would only wait on the one thread that reads the file.
constexpr unsigned kMostWorkers = 3;

}  // namespace

JobPool::JobPool(size_t max_pending_bytes) : max_pending_(max_pending_bytes) {}

JobPool::~JobPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void JobPool::start_workers() {
  started_ = true;
  // The caller's own core reads the file and lends a hand.
  unsigned others = std::min(cores(), kMostWorkers + 1);
  for (unsigned i = 1; i < others; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // No thread to be had (no memory for its stack, no more threads):
      // the caller does the work of the missing ones, to the same result.
      break;
    }
  }
}

void JobPool::submit(size_t bytes, std::function<void()> job) {
  queue(bytes, std::move(job), /*make_room=*/true);
}

void JobPool::add(size_t bytes, std::function<void()> job) {
  queue(bytes, std::move(job), /*make_room=*/false);
}

void JobPool::queue(size_t bytes, std::function<void()> job, bool make_room) {
  if (!started_) {
    submitted_bytes_ += bytes;
    if (submitted_bytes_ >= kBytesWorthAThread) start_workers();
  }
  std::unique_lock lock(mutex_);
  if (workers_.empty()) {
    waiting_.push_back({bytes, std::move(job)});
    pending_bytes_ += bytes;
    run_next(lock);
    return;
  }
  while (make_room && pending_bytes_ > 0 && pending_bytes_ + bytes > max_pending_) {
    if (!waiting_.empty()) {
      run_next(lock);
    } else {
      changed_.wait(lock);
    }
  }
  waiting_.push_back({bytes, std::move(job)});
  pending_bytes_ += bytes;
  changed_.notify_one();
}

bool JobPool::holds_less_than(size_t bytes) {
  std::lock_guard lock(mutex_);
  return pending_bytes_ < bytes;
}

void JobPool::wait_until(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  while (!failure_ && !done()) {
    if (!waiting_.empty()) {
      run_next(lock);
    } else {
      changed_.wait(lock);
    }
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void JobPool::wait() {
  std::unique_lock lock(mutex_);
  while (!waiting_.empty()) run_next(lock);
  changed_.wait(lock, [this] { return running_ == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void JobPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    run_next(lock, /*newest=*/true);
  }
}

void JobPool::run_next(std::unique_lock<std::mutex>& lock, bool newest) {
  Job job;
  if (newest) {
    job = std::move(waiting_.back());
    waiting_.pop_back();
  } else {
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
  ++running_;
  lock.unlock();
  std::exception_ptr failure;
  try {
    job.run();
  } catch (...) {
    failure = std::current_exception();
  }
  job.run = nullptr;  // free what it held before counting its bytes as gone
  lock.lock();
  --running_;
  pending_bytes_ -= job.bytes;
  if (failure && !failure_) failure_ = failure;
  changed_.notify_all();
}

}  // namespace uprightify
