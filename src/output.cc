#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>

#include "failure.h"
#include "last_resort.h"

namespace uprightify {

namespace {

[[noreturn]] void fail_on(const std::string& path, int err) {
  throw SysError(system_text(path, err));
}

// The most symbolic links followed in a row, as Linux's own lookup allows
// before it fails with ELOOP.
constexpr int kMostLinks = 40;

// "a/b/c" as the folder "a/b" and the name "c"; "c" as "." and "c".
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A folder held open to work in, looked up by the kernel from `at`.
Fd open_folder(int at, const std::string& folder, const std::string& path) {
  Fd fd(::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail_on(path, errno);
  return fd;
}

std::string read_link(int folder, const std::string& name, const std::string& path) {
  std::string text(static_cast<size_t>(PATH_MAX), '\0');
  ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (n < 0) fail_on(path, errno);
  if (static_cast<size_t>(n) == text.size()) fail_on(path, ENAMETOOLONG);  // cut short
  text.resize(static_cast<size_t>(n));
  return text;
}

// Where `path` leads: a folder, held open, and a name in it, at which is
// either a file that is no link (`found`) or nothing yet.
struct Place {
  Fd folder;
  std::string name;
  std::optional<struct stat> found;
};

// Follows `path` link by link, each from the folder the link is in, and
// only where the kernel follows it for this process: opening a link
// fails with EACCES where the kernel refuses it, and then so does this.
Place place_of(const std::string& path) {
  auto [folder, name] = folder_and_name(path);
  Place place{open_folder(AT_FDCWD, folder, path), name, std::nullopt};
  for (int links = 0;; ++links) {
    // Where open(..., O_CREAT) fails too: "folder/", "folder/.".
    if (place.name.empty() || place.name == "." || place.name == "..") fail_on(path, EISDIR);
    struct stat st;
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail_on(path, errno);
      return place;
    }
    if (!S_ISLNK(st.st_mode)) {
      place.found = st;
      return place;
    }
    if (links == kMostLinks) fail_on(path, ELOOP);
    // Only as a name: nothing is written, and a pipe does not block.
    Fd followed(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_CLOEXEC));
    if (followed.get() < 0 && errno != ENOENT) fail_on(path, errno);
    auto [next_folder, next_name] =
        folder_and_name(read_link(place.folder.get(), place.name, path));
    if (next_folder != ".") place.folder = open_folder(place.folder.get(), next_folder, path);
    place.name = next_name;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the descriptors `a` and `b` are open on one file.
bool same_file(int a, int b) {
  struct stat sa, sb;
  return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_file(sa, sb);
}

// What libacl and libattr report while copying: the first error kept,
// and each said on standard error where `say` is set.
struct CopyReport : error_context {
  explicit CopyReport(bool say);
  bool say;
  int first_error = 0;
};

void report_copy_error(error_context* context, const char* format, ...) {
  const int err = errno;
  auto* report = static_cast<CopyReport*>(context);
  if (report->first_error == 0) report->first_error = err;
  if (!report->say) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "uprightify: %s: %s\n", text, std::strerror(err));
}

CopyReport::CopyReport(bool say) : error_context{report_copy_error, nullptr, nullptr}, say(say) {}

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

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Output::Output(std::string path, int input_fd) : path_(std::move(path)) {
  // Writing to a descriptor means writing where it stands: the file it is
  // open on keeps what it held before, as with `>>`, and is never
  // replaced by a new file of the same name.
  if (auto fd = named_descriptor(path_)) {
    own_fd_ = false;
    // One that is not open now could be any descriptor the run opens.
    if (::fcntl(*fd, F_GETFD) < 0) fail(errno);
    if (same_file(*fd, input_fd)) fail(EINVAL);
    fd_ = *fd;
    return;
  }
  if (path_.empty()) fail(ENOENT);
  // Opened as `>` opens it, links and all, but neither created nor
  // truncated: what the kernel refuses here, the tool refuses, and any
  // failure but "no such file" is one. What is not a regular file (a
  // pipe, a device) is written as it stands.
  Fd existing(::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (existing.get() < 0 && errno != ENOENT) fail(errno);
  struct stat st;
  if (existing.get() >= 0) {
    if (::fstat(existing.get(), &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) {
      fd_ = existing.release();
      return;
    }
  }
  // The folder to work in, held open, so that no link changed later can
  // send the result elsewhere. Followed link by link, it must lead to the
  // file the kernel opened, or to nothing where the kernel found nothing;
  // otherwise the names changed meanwhile, and the run stops.
  Place place = place_of(path_);
  const bool agrees =
      existing.get() >= 0 ? place.found && same_file(*place.found, st) : !place.found;
  if (!agrees) fail(EAGAIN);
  folder_ = std::move(place.folder);
  name_ = std::move(place.name);
  replaced_ = std::move(existing);
  open_replacement();
}

void Output::open_replacement() {
  std::string temp = ".uprightify-XXXXXX";
  // A replacement is the process's alone until commit() gives it the
  // replaced file's permissions. A new file is made as `>` makes one, so
  // the kernel applies the umask or the folder's default ACL.
  const mode_t mode = replaced_.get() >= 0 ? 0600 : 0666;
  const int fd = make_temp_file(folder_.get(), temp, mode);
  if (fd < 0) fail(errno);
  fd_ = fd;
  temp_ = std::move(temp);
}

Output::~Output() {
  if (own_fd_ && fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && !committed_) {
    ::unlinkat(folder_.get(), temp_.c_str(), 0);
    forget_temp_file();
  }
}

// The owner and group where the process may set them,
// the group alone where it may set only that. Either lost is said.
void Output::keep_owner(const struct stat& old) {
  struct stat now;
  if (::fstat(fd_, &now) != 0) fail(errno);
  if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return;
  if (::fchown(fd_, old.st_uid, old.st_gid) == 0) return;
  if (now.st_uid != old.st_uid) {
    std::fprintf(stderr, "uprightify: setting owner for %s: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
  if (now.st_gid != old.st_gid && ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
    std::fprintf(stderr, "uprightify: setting group for %s: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
}

// Extended attributes but the ACL: what cannot be set (a security label
// the process may not set, a file system that keeps none) is only said.
// Set after the owner, as a change of owner clears file capabilities.
void Output::keep_attributes() {
  CopyReport report(/*say=*/true);
  attr_copy_fd(path_.c_str(), replaced_.get(), path_.c_str(), fd_, nullptr, &report);
}

// The ACL, or where there is none the mode. Where it cannot be set the
// run fails: the file would be left more open than it was.
void Output::keep_permissions(const struct stat& old) {
  CopyReport report(/*say=*/false);
  if (perm_copy_fd(path_.c_str(), replaced_.get(), path_.c_str(), fd_, &report) != 0) {
    fail(report.first_error != 0 ? report.first_error : EPERM);
  }
  // Set-user-ID, set-group-ID and sticky bits are no part of an ACL.
  if ((old.st_mode & 07000) != 0 && ::fchmod(fd_, old.st_mode & 07777) != 0) fail(errno);
}

void Output::commit() {
  if (!own_fd_) {
    committed_ = true;
    return;
  }
  if (!temp_.empty()) {
    // Set once every byte is written: a write clears file capabilities.
    if (replaced_.get() >= 0) {
      struct stat old;
      if (::fstat(replaced_.get(), &old) != 0) fail(errno);
      keep_owner(old);
      keep_attributes();
      keep_permissions(old);
    }
    // Only data that is on the disk may replace the old file.
    if (::fdatasync(fd_) != 0) fail(errno);
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
  if (!temp_.empty()) {
    if (::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0) fail(errno);
    // No need to sync the folder: after a crash it holds the old file or
    // the new one, and either is whole.
    forget_temp_file();
  }
  committed_ = true;
}

void Output::fail(int err) const { fail_on(path_, err); }

void Output::hand_over() {
  folder_ = Fd();
  replaced_ = Fd();
  committed_ = true;  // not this process's to remove
}

PlacedOutput place_output(const std::string& path, int input_fd) {
  try {
    auto place = std::make_unique<Output>(path, input_fd);
    OutputFile file = place->file();
    return {std::move(place), std::move(file)};
  } catch (...) {
    return {nullptr, OutputFile(path, std::current_exception())};
  }
}

}  // namespace uprightify
