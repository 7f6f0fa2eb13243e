// Where the result lands, and how it takes its place without ever losing
// a file.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <string>

namespace uprightify {

// A descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  int release();

 private:
  int fd_;
};

// The output as the writing of the PDF sees it: a descriptor to write, or
// the failure to place the output. The failure is held until the writing
// asks for the output, after the input has been read, so that a run
// reports what is wrong with its input first.
class OutputFile {
 public:
  OutputFile(std::string path, int fd, bool flushed_on_commit)
      : path_(std::move(path)), fd_(fd), flushed_on_commit_(flushed_on_commit) {}
  OutputFile(std::string path, std::exception_ptr failure)
      : path_(std::move(path)), failure_(std::move(failure)) {}

  // What failures name: Sys_error("out.pdf: No space left on device").
  const std::string& path() const { return path_; }
  // Throws the failure to place the output, if there was one.
  void check() const {
    if (failure_) std::rethrow_exception(failure_);
  }
  int fd() const { return fd_; }
  // Whether the output is flushed to disk when it is committed (a file
  // written beside the output, to replace it), and so worth flushing as
  // it grows.
  bool flushed_on_commit() const { return flushed_on_commit_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool flushed_on_commit_ = false;
  std::exception_ptr failure_;
};

// Where the result goes. The output name is opened as the shell's `>`
// would open it: the kernel follows the symbolic links it follows for
// this process and refuses the others (a link planted by another user in
// a sticky, world-writable folder), so the tool writes where `>` writes
// or nowhere. A regular file (or a name where none exists yet, also at
// the end of a link) is written to a temporary file beside the file the
// kernel reached, in that folder held open, and renamed over it by
// commit(); so a failure at any point leaves every existing file as it
// was, the input included when both are the same, and the temporary file
// is removed if the output is never committed. Links stay links.
//
// A replaced file stays the same file but for its bytes: owner and group
// (where the process may set them), mode, ACL and extended attributes.
// An ACL that cannot be kept fails the run rather than leave the file
// more open than it was; whatever else cannot be kept is said on
// standard error. A new file gets what open(..., 0666) gives it: the
// umask, or the folder's default ACL.
//
// An open descriptor named as a file (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N) is written as it stands, whatever it is open on, and
// anything else that is not a regular file (a pipe, a device) is opened
// and written directly: those cannot be taken back, so commit() only
// closes them. Failures of the system name `path`:
// Sys_error("out.pdf: No space left on device").
class Output {
 public:
  // A descriptor open on the input, `input_fd`, is refused: writing to
  // it would overwrite what is still being read.
  Output(std::string path, int input_fd);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // What the writing of the PDF is handed.
  OutputFile file() const { return OutputFile(path_, fd_, written_beside()); }

  // Whether the output is written to a temporary file beside its name,
  // which commit() renames into place.
  bool written_beside() const { return !temp_.empty(); }

  // In a process that only writes the PDF: lets go of everything but the
  // descriptor to write, and leaves the temporary file to this object's
  // copy in the process that commits (see CommitApart).
  void hand_over();

  // Makes what was written the output: given the replaced file's owner,
  // permissions and attributes, flushed to disk and renamed into place;
  // or, written directly, closed.
  void commit();

 private:
  void open_replacement();
  void keep_owner(const struct stat& old);
  void keep_attributes();
  void keep_permissions(const struct stat& old);
  [[noreturn]] void fail(int err) const;

  std::string path_;
  Fd folder_;         // where the file the kernel reached is, or is to be
  std::string name_;  // its name there
  Fd replaced_;       // that file, open, when there is one
  std::string temp_;  // the temporary file's name in folder_; empty when written directly
  int fd_ = -1;
  bool own_fd_ = true;  // false for a descriptor the process was given
  bool committed_ = false;
};

// Where the output goes (see Output), or the failure to place it, held in
// `file` rather than thrown: then `place` is null.
struct PlacedOutput {
  std::unique_ptr<Output> place;
  OutputFile file;
};
PlacedOutput place_output(const std::string& path, int input_fd);

}  // namespace uprightify
