#include "file_identifier.h"

#include <cstdint>
#include <future>
#include <memory>
#include <system_error>

#include <xxhash.h>
#include <qpdf/QUtil.hh>

#include "failure.h"

namespace uprightify {

namespace {

// QPDFWriter's placeholder (setStaticID) as it writes it, and the write
// that opens the identifier in its trailers.
constexpr std::string_view kPlaceholder = "<31415926535897932384626433832795>";
constexpr std::string_view kAnchor = " /ID [";

std::string hex_string(const std::string& bytes) { return "<" + QUtil::hex_encode(bytes) + ">"; }

}  // namespace

// XXH3: the whole input hashes at memory speed, where reading it again
// from the page cache is most of the cost, and 128 bits tell any two
// inputs apart. Nothing here needs a cryptographic hash: the identifier
// only names the file.
std::string input_digest(const Document& document) {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) throw std::bad_alloc();
  document.read_through(
      [&](const char* data, size_t length) { XXH3_128bits_update(state.get(), data, length); });
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
  return std::string(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest);
}

std::string own_first_half(QPDF& pdf) {
  auto id = pdf.getTrailer().getKey("/ID");
  if (!id.isArray() || id.getArrayNItems() < 1) return "";
  auto first = id.getArrayItem(0);
  return first.isString() ? first.getStringValue() : "";
}

IdentifierFiller::IdentifierFiller(std::string own_first, std::function<std::string()> digest)
    : own_first_(own_first.empty() ? "" : hex_string(own_first)), digest_(std::move(digest)) {}

namespace {

// Below this size the input is digested when the identifier is written:
// reading and hashing it takes less than starting a thread.
constexpr uint64_t kDigestedInPlace = 256 << 10;

// The input's digest, worked out on a thread of its own while the writer
// goes on, so that a core the writer leaves idle does the work; for a
// small input, or where no thread can be started, when it is asked for.
// Either way the thread is done before the filler is gone.
std::function<std::string()> digest_meanwhile(const Document& document) {
  if (document.size() < kDigestedInPlace) {
    return [&document] { return input_digest(document); };
  }
  try {
    auto digest = std::make_shared<std::future<std::string>>(
        std::async(std::launch::async, [&document] { return input_digest(document); }));
    return [digest] { return digest->get(); };
  } catch (const std::system_error&) {
    return [&document] { return input_digest(document); };
  }
}

}  // namespace

IdentifierFiller::IdentifierFiller(const Document& document)
    : IdentifierFiller(own_first_half(document.pdf()), digest_meanwhile(document)) {}

std::string_view IdentifierFiller::filled(std::string_view placeholder) {
  if (hex_digest_.empty() && !failure_) {
    // Thrown through QPDFWriter, a failure would meet its pipelines being
    // finished from destructors: kept for check() instead.
    try {
      hex_digest_ = hex_string(digest_());
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  // The same length, or the cross-reference offsets, which count the
  // placeholder, would be wrong.
  if (hex_digest_.size() != placeholder.size()) {
    misplaced_ = true;
    return placeholder;
  }
  return hex_digest_;
}

std::string_view IdentifierFiller::pass(std::string_view data) {
  switch (next_) {
    case Next::kAnchor:
      if (data == kAnchor) next_ = Next::kFirstHalf;
      return data;
    case Next::kFirstHalf:
      // Stream data that happens to read " /ID [" is followed by
      // "endstream", never by a string.
      if (data.empty() || data.front() != '<') {
        next_ = Next::kAnchor;
        return pass(data);
      }
      next_ = Next::kSecondHalf;
      if (own_first_.empty()) {
        if (data == kPlaceholder) return filled(data);
      } else if (data == own_first_) {
        return data;
      }
      break;
    case Next::kSecondHalf:
      next_ = Next::kAnchor;
      if (data != kPlaceholder) break;
      ++filled_;
      return filled(data);
  }
  misplaced_ = true;
  next_ = Next::kAnchor;
  return data;
}

void IdentifierFiller::check() const {
  if (failure_) std::rethrow_exception(failure_);
  if (misplaced_ || filled_ == 0 || next_ == Next::kSecondHalf) {
    throw PdfError("the file identifier was not where the PDF library writes it");
  }
}

}  // namespace uprightify
