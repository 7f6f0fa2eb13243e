#include "write_pdf.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>

#include "failure.h"
#include "memory_watch.h"

namespace uprightify {

namespace {

// The temporary file is named "<folder>/.uprightify-XXXXXX" beside the
// target: the folder, whose path fits PATH_MAX, and the name's 20 bytes
// with their terminating zero fit this.
constexpr size_t kTempNameRoom = PATH_MAX + 32;

// The temporary file being written, for the signal handler, which can
// only read what is already in place. Set only while the file exists.
char temp_to_remove[kTempNameRoom];
volatile sig_atomic_t have_temp = 0;

void remove_temp_and_die(int sig) {
  if (have_temp) ::unlink(temp_to_remove);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Buffers QPDFWriter's many small writes and checks every one that
// reaches the file. QPDFWriter finishes pipelines from destructors, where
// an exception would end the process, so the first failure is kept and
// reported by check() once the writer is done.
class FdPipeline : public Pipeline {
 public:
  explicit FdPipeline(int fd) : Pipeline("output", nullptr), fd_(fd) { buffer_.reserve(kSize); }

  void write(unsigned char const* data, size_t len) override {
    if (buffer_.size() + len > kSize) flush();
    if (len >= kSize) {
      write_out(reinterpret_cast<const char*>(data), len);
    } else {
      buffer_.append(reinterpret_cast<const char*>(data), len);
    }
  }

  void finish() override { flush(); }

  void check(const std::string& path) const {
    if (error_ != 0) throw SysError(system_text(path, error_));
  }

 private:
  static constexpr size_t kSize = 1 << 16;

  void flush() {
    write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  void write_out(const char* data, size_t len) {
    while (len > 0 && error_ == 0) {
      ssize_t n = ::write(fd_, data, len);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      data += n;
      len -= static_cast<size_t>(n);
      written_ += static_cast<size_t>(n);
    }
    // Start writing back what is done while the rest is produced, so that
    // the final flush to disk has little left to wait for. A hint only:
    // pipes and devices refuse it, which changes nothing.
    if (written_ - synced_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off64_t>(synced_),
                        static_cast<off64_t>(written_ - synced_), SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
  }

  static constexpr size_t kWritebackStep = 8 << 20;

  int fd_;
  int error_ = 0;
  size_t written_ = 0, synced_ = 0;
  std::string buffer_;
};

void write_to_fd(QPDF& pdf, int fd, const std::string& path) {
  FdPipeline pipeline(fd);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&pipeline);
  writer.write();
  pipeline.check(path);
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The most symbolic links followed in a row, as Linux's own lookup allows
// before it fails with ELOOP.
constexpr int kMostLinks = 40;

// The file that opening `path` for writing would reach: symbolic links
// followed to their end, which need not exist yet.
std::string final_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < kMostLinks; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<size_t>(PATH_MAX), '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) throw SysError(system_text(path, errno));
    link.resize(static_cast<size_t>(n));
    target = link.front() == '/' ? link : directory_of(target) + "/" + link;
  }
  throw SysError(system_text(path, ELOOP));
}

mode_t new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void write_directly(QPDF& pdf, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw SysError(system_text(path, errno));
  try {
    write_to_fd(pdf, fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw SysError(system_text(path, errno));
}

// A temporary file beside the target that becomes the target on commit()
// and is removed if it never does.
class ReplacementFile {
 public:
  ReplacementFile(const std::string& path, const std::string& target, mode_t mode)
      : path_(path), target_(target) {
    temp_ = directory_of(target) + "/.uprightify-XXXXXX";
    if (temp_.size() >= sizeof temp_to_remove) {
      throw SysError(system_text(path, ENAMETOOLONG));
    }
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) throw SysError(system_text(path, errno));
    std::memcpy(temp_to_remove, temp_.c_str(), temp_.size() + 1);
    have_temp = 1;
    if (::fchmod(fd_, mode) != 0) fail(errno);
  }

  ~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
    have_temp = 0;
  }

  int fd() const { return fd_; }

  void commit() {
    // Only data that is on the disk may replace the old file.
    if (::fdatasync(fd_) != 0) fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    // No need to sync the folder: after a crash it holds the old file or
    // the new one, and either is whole.
    committed_ = true;
    have_temp = 0;
  }

 private:
  [[noreturn]] void fail(int err) { throw SysError(system_text(path_, err)); }

  const std::string& path_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

void write_pdf(QPDF& pdf, const std::string& path) {
  mode_t mode = new_file_mode();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw SysError(system_text(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return write_directly(pdf, path);
    // Refuse what a plain open for writing would refuse.
    int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) throw SysError(system_text(path, errno));
    ::close(probe);
    mode = st.st_mode & 07777;
  }
  ReplacementFile file(path, final_target(path), mode);
  write_to_fd(pdf, file.fd(), path);
  // QPDF writes a stream it could not read for want of memory as a null.
  fail_if_memory_was_lost();
  file.commit();
}

void install_cleanup_handlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, remove_temp_and_die);
  // A file-size limit then fails a write with EFBIG, like a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace uprightify
