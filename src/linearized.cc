#include "linearized.h"

#include <exception>
#include <regex>
#include <string>

#include "last_resort.h"

namespace uprightify {

namespace {

// Where a linearization dictionary must lie whole.
constexpr size_t kHeadLength = 1024;

// The file's first object, where it is a dictionary: "7 0 obj <<".
QPDFObjectHandle first_dictionary(const Document& document) {
  const std::string head = document.read(0, kHeadLength);
  static const std::regex first_object(R"((\d{1,9})\s+(\d{1,5})\s+obj\s*<<)");
  std::smatch found;
  if (!std::regex_search(head, found, first_object)) return QPDFObjectHandle::newNull();
  return document.pdf().getObjectByID(std::stoi(found[1].str()), std::stoi(found[2].str()));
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
