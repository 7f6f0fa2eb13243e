#include "linearized.h"

#include <exception>
#include <string>
#include <string_view>

#include "last_resort.h"

namespace uprightify {

namespace {

// Where a linearization dictionary must lie whole.
constexpr size_t kHeadLength = 1024;

// Reads "7 0 obj <<" from the bytes of a file's head.
class HeadReader {
 public:
  HeadReader(std::string_view head, size_t at) : head_(head), at_(at) {}

  // A number of at most nine digits, with no digit before or after it.
  bool number(int& value) {
    if (at_ > 0 && digit(head_[at_ - 1])) return false;
    const size_t start = at_;
    value = 0;
    while (at_ < head_.size() && digit(head_[at_]) && at_ - start < 9) {
      value = value * 10 + (head_[at_++] - '0');
    }
    return at_ > start && !(at_ < head_.size() && digit(head_[at_]));
  }
  bool spaces(bool required) {
    const size_t start = at_;
    while (at_ < head_.size() && space(head_[at_])) ++at_;
    return at_ > start || !required;
  }
  bool word(std::string_view text) {
    if (head_.substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
  }

  std::string_view head_;
  size_t at_;
};

// The file's first object, where it is a dictionary: "7 0 obj <<".
QPDFObjectHandle first_dictionary(const Document& document) {
  const std::string head = document.read(0, kHeadLength);
  for (size_t at = 0; at < head.size(); ++at) {
    HeadReader reader(head, at);
    int number = 0, generation = 0;
    if (reader.number(number) && reader.spaces(true) && reader.number(generation) &&
        reader.spaces(true) && reader.word("obj") && reader.spaces(false) && reader.word("<<")) {
      return document.pdf().getObjectByID(number, generation);
    }
  }
  return QPDFObjectHandle::newNull();
}

}  // namespace

bool keep_fast_web_view(const Document& document) {
  try {
    if (document.pdf().getAllPages().empty()) return false;
    // QPDF also checks that the dictionary's /L is the file's length, which
    // an update appended since makes it no longer; the dictionary is still
    // the first object.
    if (document.pdf().isLinearized()) return true;
    QPDFObjectHandle dict = first_dictionary(document);
    return dict.isDictionary() && dict.getKey("/Linearized").isNumber();
  } catch (const std::exception& e) {
    end_if_out_of_memory(e);
    return false;  // a head QPDF cannot read: written as any other file
  }
}

}  // namespace uprightify
