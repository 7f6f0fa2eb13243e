#include "read_pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "failure.h"
#include "file_source.h"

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

}  // namespace

void read_pdf(QPDF& pdf, const std::string& path, std::string& memory) {
  // Non-blocking, so that opening a FIFO nobody writes to cannot hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw PdfError(system_text(path, errno));
  struct stat st;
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

  if (S_ISREG(st.st_mode)) {
    pdf.processInputSource(std::make_shared<FileSource>(path, fd));
    return;
  }
  try {
    read_all(fd, path, memory);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  pdf.processMemoryFile(path.c_str(), memory.data(), memory.size());
}

void refuse_encrypted(QPDF& pdf) {
  if (pdf.getTrailer().hasKey("/Encrypt")) throw Failure("File is encrypted.");
}

}  // namespace uprightify
