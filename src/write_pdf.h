// Writing the result without ever losing a file.
#pragma once

#include <string>

#include <qpdf/QPDF.hh>

namespace uprightify {

// Writes `pdf` to `path` with QPDF's default settings. A regular file (or
// a path where none exists yet) is written to a temporary file beside it,
// flushed to disk and renamed over it only when complete, so a failure at
// any point leaves every existing file as it was, the input included when
// both are the same. The result keeps an existing file's mode; a new one
// gets 0666 less the umask. A symbolic link is followed and the file it
// points to replaced. Anything that is not a regular file (/dev/stdout, a
// pipe) is written directly. Failures of the system name `path`:
// Sys_error("out.pdf: No space left on device").
void write_pdf(QPDF& pdf, const std::string& path);

// Removes a temporary output when the process is interrupted or
// terminated, then dies of the same signal.
void install_cleanup_handlers();

}  // namespace uprightify
