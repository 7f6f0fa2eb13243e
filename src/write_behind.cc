#include "write_behind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "cores.h"

namespace uprightify {

namespace {

// What the caller fills while the writer writes the one before: large
// enough that a write costs little per byte, small enough to be nothing
// beside a document.
constexpr size_t kChunk = 64 << 10;

// How much reaches the file between two flushes to disk. A flush costs in
// proportion to what it has to flush; in steps this size it keeps pace
// with the writing.
constexpr size_t kFlushStep = 2 << 20;

}  // namespace

WriteBehind::WriteBehind(int fd, bool flush_as_it_grows)
    : fd_(fd), flush_as_it_grows_(flush_as_it_grows) {
  // The buffers belong to this thread's heap: the others never allocate.
  for (auto& buffer : ring_) buffer.reserve(kChunk);
}

WriteBehind::~WriteBehind() { finish(); }

void WriteBehind::start_writer() {
  writer_tried_ = true;
  // With one core, a writer thread would only take turns with the caller;
  // where no thread is to be had, the caller writes.
  if (cores() < 2) return;
  try {
    writer_ = std::thread([this] { write_loop(); });
  } catch (const std::system_error&) {
  }
}

void WriteBehind::write(const char* data, size_t len) {
  if (finished_) return fail(EBADF);  // no writer left to take them
  while (len > 0) {
    std::string& buffer = filling();
    const size_t n = std::min(len, kChunk - buffer.size());
    buffer.append(data, n);
    data += n;
    len -= n;
    if (buffer.size() == kChunk) hand_over();
  }
}

void WriteBehind::hand_over() {
  if (!writer_tried_) start_writer();
  if (!writer_.joinable()) {
    write_out(filling());
    filling().clear();
    return;
  }
  std::unique_lock lock(mutex_);
  ++handed_;
  handed_changed_.notify_all();
  // The next to fill must be one the writer is done with, and left empty.
  handed_changed_.wait(lock, [this] { return handed_ < kBuffers; });
  filling_ = (first_ + handed_) % kBuffers;
}

void WriteBehind::write_out(const std::string& data) {
  const char* p = data.data();
  size_t len = data.size();
  while (len > 0 && !write_failed_) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed_ = true;
      fail(errno);
      break;
    }
    p += n;
    len -= static_cast<size_t>(n);
    written_ += static_cast<size_t>(n);
  }
  if (flush_as_it_grows_ && written_ - flush_asked_at_ >= kFlushStep) ask_for_flush();
}

void WriteBehind::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    handed_changed_.wait(lock, [this] { return handed_ > 0 || finishing_; });
    if (handed_ == 0) return;
    std::string& buffer = ring_[first_];
    lock.unlock();
    write_out(buffer);
    buffer.clear();
    lock.lock();
    first_ = (first_ + 1) % kBuffers;
    --handed_;
    handed_changed_.notify_all();
  }
}

// By whoever writes: the writer thread, or the caller where there is none.
void WriteBehind::ask_for_flush() {
  flush_asked_at_ = written_;
  std::lock_guard lock(mutex_);
  if (!flusher_.joinable()) {
    // Where no thread is to be had, the final flush, which is not this
    // class's, makes the file durable all the same.
    try {
      flusher_ = std::thread([this] { flush_loop(); });
    } catch (const std::system_error&) {
      return;
    }
  }
  flush_wanted_ = true;
  flush_asked_.notify_one();
}

void WriteBehind::flush_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    flush_asked_.wait(lock, [this] { return flush_wanted_ || finishing_; });
    if (finishing_) return;  // the final flush is the owner's
    flush_wanted_ = false;
    lock.unlock();
    int result;
    do {
      result = ::fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    const int err = errno;
    lock.lock();
    if (result != 0 && error_ == 0) error_ = err;
  }
}

void WriteBehind::fail(int err) {
  std::lock_guard lock(mutex_);
  if (error_ == 0) error_ = err;
}

int WriteBehind::finish() {
  if (!finished_) {
    finished_ = true;
    writer_tried_ = true;  // no thread is worth starting for the last piece
    if (!filling().empty()) hand_over();
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    handed_changed_.notify_all();
    flush_asked_.notify_one();
    if (writer_.joinable()) writer_.join();
    if (flusher_.joinable()) flusher_.join();
  }
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace uprightify
