#include "read_pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>

#include "failure.h"
#include "file_scan.h"
#include "file_source.h"
#include "last_resort.h"
#include "recovery.h"
#include "trailer_chain.h"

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
int open_file(const std::string& path, struct stat& st) {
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

// QPDF stops at a password it lacks, or at an /Encrypt it cannot use,
// having read the trailer that holds it.
bool is_encrypted(QPDF& pdf, const QPDFExc& error) {
  if (error.getErrorCode() == qpdf_e_password) return true;
  auto trailer = pdf.getTrailer();
  return trailer.isInitialized() && trailer.isDictionary() && trailer.hasKey("/Encrypt");
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// Writes all of `data` to `fd`; returns an errno, or 0.
int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Copies the first `length` bytes of the file `in` to `out`, where `out`
// stands: within the kernel where it can, through a buffer where it
// cannot (a pipe, another kind of file system). Never more, even where
// `out` is `in` and grows as it is written; never less without an error.
int copy_file(int in, int out, uint64_t length) {
  loff_t offset = 0;
  while (static_cast<uint64_t>(offset) < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - offset, 1 << 30));
    ssize_t n = ::copy_file_range(in, &offset, out, nullptr, want, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EINVAL && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF) {
      return errno;
    }
    break;  // the rest through a buffer, which tells a short file from a refusal
  }
  if (static_cast<uint64_t>(offset) == length) return 0;
  // No larger than what is left, and not filled beforehand: each page of
  // fresh memory costs a fault when first touched.
  const size_t buffer_size = static_cast<size_t>(std::min<uint64_t>(length - offset, 1 << 20));
  const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  while (static_cast<uint64_t>(offset) < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - offset, buffer_size));
    ssize_t n = ::pread(in, buffer.get(), want, offset);
    if (n == 0) return EIO;  // the file shrank under us
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int err = write_all(out, buffer.get(), static_cast<size_t>(n))) return err;
    offset += n;
  }
  return 0;
}

}  // namespace

bool tells_of_lost_memory(const QPDFExc& warning) {
  // QPDF words such a warning "error decoding stream data for object N G:
  // <what its filter threw>", and its Flate filter ends what it throws
  // with zlib's own words. Only those two fixed ends are looked at: the
  // middle, and any other warning, may quote the file or its name.
  const std::string& detail = warning.getMessageDetail();
  return starts_with(detail, "error decoding stream data for object ") &&
         tells_of_zlib_memory(detail);
}

Document::Document(std::shared_ptr<FileSource> file, std::unique_ptr<std::string> bytes,
                   std::unique_ptr<QPDF> pdf, bool recovered, PageTreeCensus page_tree,
                   std::vector<QPDFExc> warnings, std::optional<uint64_t> input_size)
    : file_(std::move(file)),
      bytes_(std::move(bytes)),
      pdf_(std::move(pdf)),
      recovered_(recovered),
      input_size_(input_size ? *input_size
                  : file_    ? static_cast<uint64_t>(file_->size())
                             : bytes_->size()),
      page_tree_(page_tree),
      warnings_(std::move(warnings)) {}

const std::vector<QPDFExc>& Document::warnings() const {
  for (auto& warning : pdf_->getWarnings()) warnings_.push_back(warning);
  return warnings_;
}

bool Document::read_as_is() const { return !recovered_; }

uint64_t Document::size() const { return input_size_; }

std::string Document::read(uint64_t offset, size_t length) const {
  const uint64_t total = size();
  if (offset >= total) return "";
  length = static_cast<size_t>(std::min<uint64_t>(length, total - offset));
  if (!file_) return bytes_->substr(offset, length);
  std::string out(length, '\0');
  out.resize(file_->read_at(out.data(), out.size(), static_cast<qpdf_offset_t>(offset)));
  return out;
}

void Document::read_through(const std::function<void(const char*, size_t)>& take) const {
  if (!file_) return take(bytes_->data(), static_cast<size_t>(size()));
  // Small enough to stay in the core's own cache between the read and
  // `take`, large enough that system calls cost little; no larger than
  // the file, and not filled beforehand, as each page of fresh memory
  // costs a fault when first touched.
  const size_t block_size = static_cast<size_t>(std::clamp<uint64_t>(size(), 1, 256 << 10));
  const std::unique_ptr<char[]> block(new char[block_size]);
  qpdf_offset_t offset = 0;
  while (size_t n = file_->read_at(block.get(), block_size, offset)) {
    take(block.get(), n);
    offset += static_cast<qpdf_offset_t>(n);
  }
}

int Document::copy_to(int fd) const {
  if (!file_) return write_all(fd, bytes_->data(), static_cast<size_t>(size()));
  return copy_file(file_->fd(), fd, size());
}

namespace {

// The whole of an open regular file, for the tool's own reading of it.
std::unique_ptr<std::string> whole_file(FileSource& file) {
  auto bytes = std::make_unique<std::string>(static_cast<size_t>(file.size()), '\0');
  bytes->resize(file.read_at(bytes->data(), bytes->size(), 0));
  return bytes;
}

// Has QPDF list the pages of the catalog the recovery chose, now that
// every object is in place. A catalog whose page tree has no kids at all
// holds no page (QPDF 12 gives up on it; QPDF 11 lists none), and nothing
// was recovered.
void list_pages_anew(QPDF& pdf) {
  try {
    pdf.updateAllPagesCache();
  } catch (const QPDFExc&) {
    fail_unrecoverable(pdf.getFilename());
  }
  if (pdf.getAllPages().empty()) fail_unrecoverable(pdf.getFilename());
}

// A document information entry that is no dictionary holds nothing, and
// written into a new trailer it would make QPDF's own check of the output
// complain; it goes.
void drop_information_that_is_none(QPDF& pdf) {
  auto trailer = pdf.getTrailer();
  if (trailer.hasKey("/Info") && !trailer.getKey("/Info").isDictionary()) {
    trailer.removeKey("/Info");
  }
}

// The document as read, with what its page tree holds taken before
// anything lists its pages; a recovered one's page counts set right.
Document as_read(std::shared_ptr<FileSource> file, std::unique_ptr<std::string> bytes,
                 std::unique_ptr<QPDF> pdf, bool recovered, std::vector<QPDFExc> warnings,
                 std::optional<uint64_t> input_size = {}) {
  const PageTreeCensus page_tree = take_census(*pdf);
  drop_information_that_is_none(*pdf);
  Document document(std::move(file), std::move(bytes), std::move(pdf), recovered, page_tree,
                    std::move(warnings), input_size);
  if (recovered) {
    // A loop the damage made holds no page tree QPDF can list.
    if (page_tree.loop_failure) fail_unrecoverable(document.pdf().getFilename());
    set_page_counts(document.pdf());
    list_pages_anew(document.pdf());
  }
  return document;
}

// Says on standard error what QPDF would have said of a reading whose
// warnings it was told to keep to itself.
void say(const std::vector<QPDFExc>& warnings) {
  for (const auto& warning : warnings) std::cerr << "WARNING: " << warning.what() << "\n";
}

// QPDF heeds the newest trailer alone (see trailer_chain.h). Where the
// earlier revisions are too many to read each again, or one cannot be
// read alone, the file is looked through for /Encrypt as a damaged one is,
// in one pass over its bytes.
void refuse_if_any_revision_encrypts(QPDF& pdf, const std::shared_ptr<InputSource>& input,
                                     const std::shared_ptr<FileSource>& file,
                                     const std::string* bytes) {
  switch (read_earlier_revisions(pdf, input)) {
    case Revisions::kClear: return;
    case Revisions::kEncrypted: throw Failure("File is encrypted.");
    case Revisions::kUnknown: break;
  }
  const bool encrypted = file ? scan_file(*whole_file(*file)).encrypted : scan_file(*bytes).encrypted;
  if (encrypted) throw Failure("File is encrypted.");
}

// Has QPDF read the file by its own cross-reference sections, with no
// rebuild: where those are damaged, or an object is not where they say,
// it throws rather than rebuild the table its own way.
void read_as_it_stands(QPDF& pdf, const std::string& name, const std::shared_ptr<FileSource>& file,
                       const std::string* bytes) {
  pdf.setAttemptRecovery(false);
  std::shared_ptr<InputSource> input = file;
  if (file) {
    pdf.processInputSource(file);
  } else {
    pdf.processMemoryFile(name.c_str(), bytes->data(), bytes->size());
    input = std::make_shared<BufferInputSource>(
        name,
        new Buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes->data())),
                   bytes->size()),
        /*own_memory=*/true);
  }
  pdf.getRoot();  // QPDF looks for the catalog only when asked
  std::string start(kHeaderWindow + 64, '\0');
  input->seek(0, SEEK_SET);
  start.resize(input->read(start.data(), start.size()));
  const auto origin = static_cast<qpdf_offset_t>(pdf_header_at(start).value_or(0));
  if (!objects_stand_where_listed(pdf, input, origin)) {
    throw QPDFExc(qpdf_e_damaged_pdf, name, "", 0, "objects are not where the table says");
  }
  refuse_if_any_revision_encrypts(pdf, input, file, bytes);
  // A stream's /Length that misses its `endstream` QPDF mends as it reads
  // it, as before; that rebuilds nothing.
  pdf.setAttemptRecovery(true);
}

// The one road by which a document is read, from an open regular file or
// from bytes in memory: QPDF reads it as it stands, by its own
// cross-reference sections, or else the tool reads it by its own rules
// (recovery.h); and what is encrypted is refused.
Document read_document(const std::string& name, std::shared_ptr<FileSource> file,
                       std::unique_ptr<std::string> bytes) {
  auto pdf = std::make_unique<QPDF>();
  // Said once it is known that this reading is kept.
  pdf->setSuppressWarnings(true);
  std::optional<std::string> damage;  // what kept QPDF from reading it as it stands
  std::vector<QPDFExc> warnings;
  try {
    read_as_it_stands(*pdf, name, file, bytes.get());
    warnings = pdf->getWarnings();
  } catch (const QPDFExc& error) {
    warnings = pdf->getWarnings();
    if (std::any_of(warnings.begin(), warnings.end(), tells_of_lost_memory)) {
      say(warnings);
      throw Failed(FailureKind::kOutOfMemory, "");  // not damage: it could not be read
    }
    if (is_encrypted(*pdf, error)) throw Failure("File is encrypted.");
    damage = error.what();
  } catch (const Failed&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    // What the input source throws for an offset no file has.
    warnings = pdf->getWarnings();
    damage = error.what();
  }
  if (!damage) {
    say(warnings);
    pdf->setSuppressWarnings(false);
    return as_read(std::move(file), std::move(bytes), std::move(pdf), false, warnings);
  }
  // The first reading holds the bytes.
  pdf.reset();
  if (file) bytes = whole_file(*file);
  file.reset();
  const uint64_t input_size = bytes->size();
  ScannedFile scan = scan_file(*bytes);
  pdf = read_with_room_for_numbers(name, *bytes, scan);
  if (pdf) {
    auto read = pdf->getWarnings();
    say(read);
    pdf->setSuppressWarnings(false);
    return as_read(nullptr, std::move(bytes), std::move(pdf), false, read, input_size);
  }
  say(warnings);
  std::cerr << "WARNING: " << *damage << "\n";
  pdf = read_recovered(name, *bytes, std::move(scan));
  return as_read(nullptr, std::move(bytes), std::move(pdf), true, {}, input_size);
}

}  // namespace

Input open_input(const std::string& path) {
  struct stat st;
  int fd = open_file(path, st);
  if (S_ISREG(st.st_mode)) return Input{path, fd, nullptr};
  auto bytes = std::make_unique<std::string>();
  read_all_and_close(fd, path, *bytes);
  return Input{path, -1, std::move(bytes)};
}

Document read_pdf(Input input) {
  if (input.fd >= 0) {
    return read_document(input.name, std::make_shared<FileSource>(input.name, input.fd), nullptr);
  }
  return read_document(input.name, nullptr, std::move(input.bytes));
}

Document read_pdf(const std::string& path) { return read_pdf(open_input(path)); }

Document read_pdf(const std::string& name, std::string bytes) {
  return read_document(name, nullptr, std::make_unique<std::string>(std::move(bytes)));
}

void refuse_encrypted(QPDF& pdf) {
  if (pdf.getTrailer().hasKey("/Encrypt")) throw Failure("File is encrypted.");
}

}  // namespace uprightify
