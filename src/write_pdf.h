// Writing the result without ever losing a file.
#pragma once

#include <string>
#include <vector>

#include <qpdf/QPDF.hh>

#include "incremental_update.h"
#include "read_pdf.h"

namespace uprightify {

// Where the result goes. A regular file (or a path where none exists yet)
// is written to a temporary file beside it and renamed over it by
// commit(), so a failure at any point leaves every existing file as it
// was, the input included when both are the same; the temporary file is
// removed if the output is never committed. The result keeps an existing
// file's mode; a new one gets 0666 less the umask. A symbolic link is
// followed and the file it points to replaced.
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

  // Makes what was written the output: flushed to disk and renamed into
  // place, or, written directly, closed.
  void commit();

 private:
  void open_replacement(const std::string& target, mode_t mode);
  [[noreturn]] void fail(int err) const;

  std::string path_;
  std::string temp_;  // empty when written directly
  std::string target_;
  int fd_ = -1;
  bool own_fd_ = true;  // false for a descriptor the process was given
  bool committed_ = false;
};

// Writes `pdf` to `output` with QPDF's default settings: a new file;
// with `linearize`, linearized for fast web view (the first page's
// objects and the hint tables first).
void write_pdf(QPDF& pdf, Output& output, bool linearize = false);

// Writes the input's own bytes to `output`, as they are.
void copy_input(const Document& document, Output& output);

// Writes the input's own bytes to `output`, `file`, followed by one
// incremental update that holds `changed` objects (see
// incremental_update.h).
void write_update(const Document& document, const UpdatedFile& file,
                  const std::vector<QPDFObjectHandle>& changed, Output& output);

}  // namespace uprightify
