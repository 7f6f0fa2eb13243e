#include "read_pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "catalog_recovery.h"
#include "failure.h"
#include "file_source.h"
#include "success_gate.h"

namespace uprightify {

namespace {

void read_all(int fd, const std::string& path, std::string& memory) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PdfError(system_text(path, errno));
    }
    memory.append(chunk, static_cast<size_t>(n));
  }
}

// Opens `path` for reading; fails for a directory, and never hangs on a
// FIFO nobody writes to.
int open_input(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw PdfError(system_text(path, errno));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw PdfError(system_text(path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw PdfError(system_text(path, EISDIR));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void read_all_and_close(int fd, const std::string& path, std::string& memory) {
  try {
    read_all(fd, path, memory);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void read_into(QPDF& pdf, const std::string& path, std::string& memory) {
  struct stat st;
  int fd = open_input(path, st);
  if (S_ISREG(st.st_mode)) {
    pdf.processInputSource(std::make_shared<FileSource>(path, fd));
    return;
  }
  read_all_and_close(fd, path, memory);
  pdf.processMemoryFile(path.c_str(), memory.data(), memory.size());
}

// QPDF stops at a password it lacks, or at an /Encrypt it cannot use,
// having read the trailer that holds it.
bool is_encrypted(QPDF& pdf, const QPDFExc& error) {
  if (error.getErrorCode() == qpdf_e_password) return true;
  auto trailer = pdf.getTrailer();
  return trailer.isInitialized() && trailer.isDictionary() && trailer.hasKey("/Encrypt");
}

}  // namespace

Document read_pdf(const std::string& path) {
  auto bytes = std::make_unique<std::string>();
  auto pdf = std::make_unique<QPDF>();
  std::exception_ptr failure;
  try {
    read_into(*pdf, path, *bytes);
    pdf->getRoot();  // QPDF looks for the catalog only when asked
    return Document(std::move(bytes), std::move(pdf), false);
  } catch (const QPDFExc& error) {
    const std::vector<QPDFExc> warnings = pdf->getWarnings();
    if (std::any_of(warnings.begin(), warnings.end(), tells_of_lost_memory)) {
      throw Failed(FailureKind::kOutOfMemory, "");  // not damage: it could not be read
    }
    if (is_encrypted(*pdf, error)) throw Failure("File is encrypted.");
    if (!lacks_catalog(error)) throw;
    failure = std::current_exception();
  }
  // The first reading holds the open file, or the bytes, which grow below.
  pdf.reset();
  if (bytes->empty()) {
    struct stat st;
    read_all_and_close(open_input(path, st), path, *bytes);
  }
  pdf = read_with_found_catalog(path, *bytes);
  if (!pdf) std::rethrow_exception(failure);
  return Document(std::move(bytes), std::move(pdf), true);
}

void refuse_encrypted(QPDF& pdf) {
  if (pdf.getTrailer().hasKey("/Encrypt")) throw Failure("File is encrypted.");
}

}  // namespace uprightify
