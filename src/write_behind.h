// Writing a file on threads of its own: the core that produces the bytes
// goes on while the kernel copies the last ones and the disk takes in
// those before them.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace uprightify {

// Bytes handed to write() reach `fd` in order, from a thread of their own.
// With `flush_as_it_grows`, a second thread flushes what has reached the
// file to disk every few MiB, so that the flush that makes the file
// durable has little left to wait for. Each thread starts only once the
// file has grown enough to need it: a small file is written by the
// caller, in one write, as with one core or where no thread can be
// started, to the same result.
class WriteBehind {
 public:
  WriteBehind(int fd, bool flush_as_it_grows);
  ~WriteBehind();  // finishes, if finish() was not called
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  void write(const char* data, size_t len);
  // Returns once every byte is written: 0, or the errno of the first
  // write or flush that failed. A failed flush counts as much as a failed
  // write, since the kernel reports a lost write back only once.
  int finish();

 private:
  void start_writer();
  void ask_for_flush();
  void hand_over();
  void write_out(const std::string& data);
  void write_loop();
  void flush_loop();
  void fail(int err);

  // A few buffers in a ring: the writer writes those from `first_` on,
  // `handed_` of them, in order, and the caller fills the next.
  static constexpr size_t kBuffers = 3;
  std::string& filling() { return ring_[filling_]; }

  const int fd_;
  const bool flush_as_it_grows_;
  std::array<std::string, kBuffers> ring_;
  std::mutex mutex_;
  std::condition_variable handed_changed_;  // `handed_`, or finishing
  std::condition_variable flush_asked_;     // `flush_wanted_`, or finishing
  size_t first_ = 0, handed_ = 0;
  size_t filling_ = 0;  // the caller's own
  bool finishing_ = false;
  bool flush_wanted_ = false;
  int error_ = 0;
  // The writer's own (or the caller's, where it writes), as is the
  // flusher, which the writer starts.
  size_t written_ = 0, flush_asked_at_ = 0;
  bool write_failed_ = false;
  std::thread writer_, flusher_;
  bool writer_tried_ = false;  // the caller's own
  bool finished_ = false;
};

}  // namespace uprightify
