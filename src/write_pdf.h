// Writing the result without ever losing a file.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <qpdf/QPDF.hh>

#include "incremental_update.h"
#include "read_pdf.h"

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
  // A descriptor open on the input itself is refused: writing to it
  // would overwrite what is still being read.
  Output(std::string path, const Document& input);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Whether commit() flushes the file to disk: a file written beside the
  // output, to replace it.
  bool flushed_on_commit() const { return !temp_.empty(); }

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

// Writes the document to `output` with QPDF's default settings: a new
// file, whose identifier comes from the input (see file_identifier.h), so
// that the same input always gives the same bytes; with `linearize`,
// linearized for fast web view (the first page's objects and the hint
// tables first).
void write_pdf(const Document& document, Output& output, bool linearize = false);

// Writes the input's own bytes to `output`, as they are.
void copy_input(const Document& document, Output& output);

// Writes the input's own bytes to `output`, `file`, followed by one
// incremental update that holds `changed` objects (see
// incremental_update.h).
void write_update(const Document& document, const UpdatedFile& file,
                  const std::vector<QPDFObjectHandle>& changed, Output& output);

}  // namespace uprightify
