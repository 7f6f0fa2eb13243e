#include "write_pdf.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>

#include "failure.h"
#include "incremental_update.h"
#include "last_resort.h"
#include "write_behind.h"

namespace uprightify {

namespace {

// Hands QPDFWriter's many small writes to a WriteBehind and checks that
// every one reached the file. QPDFWriter finishes pipelines from
// destructors, where an exception would end the process, so the first
// failure is kept and reported by check() once the writer is done.
class FdPipeline : public Pipeline {
 public:
  // `output` flushes to disk when it is committed: it is flushed as it
  // grows, so that committing has little left to wait for.
  explicit FdPipeline(const Output& output)
      : Pipeline("output", nullptr), file_(output.fd(), output.flushed_on_commit()) {}

  void write(unsigned char const* data, size_t len) override {
    file_.write(reinterpret_cast<const char*>(data), len);
  }

  // QPDFWriter finishes its pipelines after every stream, not only at
  // the end; the bytes are on their way already.
  void finish() override {}

  void check(const std::string& path) {
    if (int err = file_.finish()) throw SysError(system_text(path, err));
  }

 private:
  WriteBehind file_;
};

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

// "/dev/fd/" or "/proc/self/fd/" and a descriptor's number.
std::optional<int> descriptor_number(const std::string& path, std::string_view folder) {
  if (path.compare(0, folder.size(), folder) != 0) return std::nullopt;
  const char* first = path.data() + folder.size();
  const char* last = path.data() + path.size();
  int fd = -1;
  auto [end, error] = std::from_chars(first, last, fd);
  if (error != std::errc() || end != last || first == last || fd < 0) return std::nullopt;
  return fd;
}

// The descriptor a name such as /dev/stdout or /proc/self/fd/3 stands for.
std::optional<int> named_descriptor(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  if (auto fd = descriptor_number(path, "/dev/fd/")) return fd;
  return descriptor_number(path, "/proc/self/fd/");
}

}  // namespace

Output::Output(std::string path, const Document& input) : path_(std::move(path)) {
  // Writing to a descriptor means writing where it stands: the file it is
  // open on keeps what it held before, as with `>>`, and is never
  // replaced by a new file of the same name.
  if (auto fd = named_descriptor(path_)) {
    own_fd_ = false;
    if (input.is_input(*fd)) fail(EINVAL);
    fd_ = *fd;
    return;
  }
  mode_t mode = new_file_mode();
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ < 0) fail(errno);
      return;
    }
    // Refuse what a plain open for writing would refuse.
    int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) fail(errno);
    ::close(probe);
    mode = st.st_mode & 07777;
  }
  open_replacement(final_target(path_), mode);
}

void Output::open_replacement(const std::string& target, mode_t mode) {
  target_ = target;
  std::string temp = directory_of(target) + "/.uprightify-XXXXXX";
  int fd = make_temp_file(temp);
  if (fd < 0) fail(errno);
  // Thrown from the constructor, a failure gets no destructor to clean up.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    forget_temp_file();
    fail(err);
  }
  fd_ = fd;
  temp_ = std::move(temp);
}

Output::~Output() {
  if (own_fd_ && fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && !committed_) {
    ::unlink(temp_.c_str());
    forget_temp_file();
  }
}

void Output::commit() {
  if (!own_fd_) {
    committed_ = true;
    return;
  }
  // Only data that is on the disk may replace the old file.
  if (!temp_.empty() && ::fdatasync(fd_) != 0) fail(errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  if (!temp_.empty()) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    // No need to sync the folder: after a crash it holds the old file or
    // the new one, and either is whole.
    forget_temp_file();
  }
  committed_ = true;
}

void Output::fail(int err) const { throw SysError(system_text(path_, err)); }

void write_pdf(QPDF& pdf, Output& output, bool linearize) {
  FdPipeline pipeline(output);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&pipeline);
  writer.setLinearization(linearize);
  writer.write();
  pipeline.check(output.path());
}

void copy_input(const Document& document, Output& output) {
  if (int err = document.copy_to(output.fd())) throw SysError(system_text(output.path(), err));
}

void write_update(const Document& document, const UpdatedFile& file,
                  const std::vector<QPDFObjectHandle>& changed, Output& output) {
  copy_input(document, output);
  FdPipeline pipeline(output);
  write_update_section(document.pdf(), changed, file, &pipeline);
  pipeline.check(output.path());
}

}  // namespace uprightify
