// One pass over the bytes of a damaged file, by the tool's own rules: the
// objects it holds and where the newest copy of each stands, what its
// trailers say, and whether it is encrypted. Nothing here trusts what the
// file says of itself (its cross-reference sections, its startxref): the
// objects are found where they are written.
//
// Every step is linear in the file's size. An object is read only within
// its window, from its header to the next object header the pass found,
// as QPDF's own rebuild would take that header for one; a trailer only up
// to the next object header; a stream's data is skipped by its /Length
// where that lands on `endstream`, and by the next `endstream` otherwise.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qpdf/Types.h>
#include <qpdf/QPDFObjGen.hh>

namespace uprightify {

// The highest object number the tool takes from a damaged file: the most
// objects a PDF may hold. A header numbered higher is no header.
constexpr int kHighestObjectNumber = 8388607;

// Where a copy of an object was written: a top-level object's header
// offset, with 0; an object held in an object stream, that stream's header
// offset and its place in the stream, from 1. A later position is a newer
// revision's.
using Position = std::pair<qpdf_offset_t, int>;

// The newest whole copy of one object number, and what choosing the
// catalog needs to know of it.
struct ObjectCopy {
  Position at;  // for a top-level object, where its header begins
  int generation = 0;
  // Its text where it was held in an object stream, to be written out
  // again at the top level; within the file or ScannedFile::decoded.
  std::optional<std::string_view> text;
  // A stream whose /Length misses its `endstream`: its dictionary with the
  // length the tool found, and its data, to be written out again.
  std::optional<std::string> fixed_dictionary;
  std::string_view data;
  bool is_dictionary = false;  // a plain dictionary, not a stream's
  bool is_catalog = false;     // with /Type /Catalog
  // Its /Pages: a dictionary written in place, or a reference.
  bool pages_in_place = false;
  std::optional<QPDFObjGen> pages;
};

// What one trailer, or one cross-reference stream's dictionary, says.
struct TrailerEntries {
  qpdf_offset_t at = 0;
  std::optional<QPDFObjGen> root;
  // The document information and file identifier as QPDF writes them
  // again; empty where there is none.
  std::string info, id;
};

struct ScannedFile {
  // /Encrypt in a trailer or a cross-reference stream's dictionary, or a
  // security handler's dictionary among the objects.
  bool encrypted = false;
  std::map<int, ObjectCopy> objects;  // by number
  // The deflated object streams' data, inflated, that texts are taken from.
  std::vector<std::shared_ptr<char[]>> decoded;
  std::vector<TrailerEntries> trailers;  // in file order
  // Where the first header QPDF takes for one begins, where there is one
  // in the first KiB: QPDF counts every offset from there.
  std::optional<size_t> header_at;
};

ScannedFile scan_file(std::string_view bytes);

// How far into a file QPDF looks for its header.
constexpr size_t kHeaderWindow = 1024;

// Where the header QPDF takes for the file's begins: the first `%PDF-` in
// the first KiB that a version follows (digits, a dot, digits). QPDF counts
// every offset the file gives from there.
std::optional<size_t> pdf_header_at(std::string_view bytes);

}  // namespace uprightify
