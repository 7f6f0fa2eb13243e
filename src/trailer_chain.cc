#include "trailer_chain.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QUtil.hh>

namespace uprightify {

namespace {

// How far before the file's end QPDF looks for the last `startxref`: the
// last KiB, with room for the keyword and its number.
constexpr qpdf_offset_t kStartxrefWindow = 1054;

// An offset as QPDF takes one from an integer token.
qpdf_offset_t offset_of(const QPDFTokenizer::Token& token) {
  return QUtil::string_to_ll(token.getValue().c_str());
}

class ChainReader {
 public:
  ChainReader(const std::shared_ptr<InputSource>& input, qpdf_offset_t origin)
      : input_(input), origin_(origin) {
    // References in the trailers are only looked at, never followed: this
    // stands in for the document they belong to.
    scratch_.setSuppressWarnings(true);
    scratch_.emptyPDF();
  }

  TrailerChain read() {
    auto next = last_startxref();
    if (!next) return TrailerChain::kUnreadable;
    std::set<qpdf_offset_t> read;
    // QPDF ends the chain at a /Prev of 0, as at none.
    while (*next != 0 && read.insert(*next).second) {
      auto trailer = section_dictionary(*next);
      if (!trailer.isDictionary()) return TrailerChain::kUnreadable;
      if (says_encrypt(trailer)) return TrailerChain::kEncrypted;
      // A hybrid file's cross-reference stream: QPDF reads its entries,
      // and goes on by the table's /Prev, not the stream's.
      if (auto stream = trailer.getKey("/XRefStm"); stream.isInteger()) {
        auto dict = section_dictionary(stream.getIntValue());
        if (!dict.isDictionary()) return TrailerChain::kUnreadable;
        if (says_encrypt(dict)) return TrailerChain::kEncrypted;
      }
      auto prev = trailer.getKey("/Prev");
      if (!prev.isInteger()) break;
      next = prev.getIntValue();
    }
    return TrailerChain::kClear;
  }

 private:
  // A value that is no null written in place: a reference is one, however
  // it reads, as QPDF would follow it.
  static bool says_encrypt(QPDFObjectHandle dict) {
    auto encrypt = dict.getKey("/Encrypt");
    return encrypt.isIndirect() || !encrypt.isNull();
  }

  // The number after the last `startxref` in the window where QPDF looks
  // for it, that reads as a keyword and an integer.
  std::optional<qpdf_offset_t> last_startxref() {
    input_->seek(0, SEEK_END);
    const qpdf_offset_t size = input_->tell();
    const qpdf_offset_t begin = std::max<qpdf_offset_t>(size - kStartxrefWindow, 0);
    std::string tail(static_cast<size_t>(size - begin), '\0');
    input_->seek(begin, SEEK_SET);
    tail.resize(input_->read(tail.data(), tail.size()));
    for (size_t at = tail.rfind("startxref"); at != std::string::npos;
         at = at == 0 ? std::string::npos : tail.rfind("startxref", at - 1)) {
      input_->seek(begin + static_cast<qpdf_offset_t>(at), SEEK_SET);
      QPDFTokenizer tokenizer;
      auto keyword = tokenizer.readToken(input_, "startxref", /*allow_bad=*/true);
      auto offset = tokenizer.readToken(input_, "startxref", /*allow_bad=*/true);
      if (keyword.isWord("startxref") && offset.isInteger()) return offset_of(offset);
    }
    return std::nullopt;
  }

  // The dictionary of the cross-reference section at `offset`: a table's
  // trailer, or a stream's own dictionary. Null where none reads there.
  QPDFObjectHandle section_dictionary(qpdf_offset_t offset) {
    try {
      const qpdf_offset_t at = origin_ + offset;
      if (offset < 0 || at < origin_) return QPDFObjectHandle::newNull();
      char start[6] = {};
      input_->seek(at, SEEK_SET);
      const size_t got = input_->read(start, sizeof start - 1);
      // A table, as QPDF tells one: `xref` and white space.
      if (got >= 5 && std::memcmp(start, "xref", 4) == 0 && QUtil::is_space(start[4])) {
        auto trailer = find_from(at, "trailer");
        if (!trailer) return QPDFObjectHandle::newNull();
        input_->seek(*trailer + 7, SEEK_SET);
        return parse("trailer");
      }
      input_->seek(at, SEEK_SET);
      QPDFTokenizer tokenizer;
      auto number = tokenizer.readToken(input_, "xref stream", true);
      auto generation = tokenizer.readToken(input_, "xref stream", true);
      auto obj = tokenizer.readToken(input_, "xref stream", true);
      if (!number.isInteger() || !generation.isInteger() || !obj.isWord("obj")) {
        return QPDFObjectHandle::newNull();
      }
      return parse("xref stream");
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      return QPDFObjectHandle::newNull();
    }
  }

  QPDFObjectHandle parse(const std::string& what) {
    QPDFTokenizer tokenizer;
    bool empty = false;
    return QPDFObjectHandle::parse(input_, what, tokenizer, empty, nullptr, &scratch_);
  }

  // Where `word` first stands at or after `at`. A table QPDF read holds
  // nothing but its entries before its trailer, so this reads no further
  // than QPDF did.
  std::optional<qpdf_offset_t> find_from(qpdf_offset_t at, std::string_view word) {
    char chunk[8192];  // most tables fit; a run of a small file touches no fresh memory
    for (;;) {
      input_->seek(at, SEEK_SET);
      const size_t got = input_->read(chunk, sizeof chunk);
      const std::string_view seen(chunk, got);
      if (auto found = seen.find(word); found != std::string_view::npos) {
        return at + static_cast<qpdf_offset_t>(found);
      }
      if (got < sizeof chunk) return std::nullopt;
      at += static_cast<qpdf_offset_t>(got - word.size() + 1);
    }
  }

  std::shared_ptr<InputSource> input_;
  qpdf_offset_t origin_;
  QPDF scratch_;
};

}  // namespace

TrailerChain read_trailer_chain(const std::shared_ptr<InputSource>& input, qpdf_offset_t origin) {
  return ChainReader(input, origin).read();
}

}  // namespace uprightify
