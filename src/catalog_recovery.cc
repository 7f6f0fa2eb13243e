#include "catalog_recovery.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFTokenizer.hh>

#include "failure.h"

namespace uprightify {

namespace {

// Appended to the file, for QPDF's rebuild to find where the file has no
// trailer. The catalog it names, with a page tree of one blank page, only
// stands in until the document's own is found: QPDF 12 lists the pages of
// the catalog it rebuilds with, mending the tree as it goes, and gives up
// where there is none; so it mends nothing of the document's own. They
// are numbered apart from the document's objects: object 1, under
// generations no writer reaches. Written last, they also keep QPDF 12 from
// reading the cross-reference sections of a startxref written after every
// object instead of rebuilding.
const char kStandIns[] =
    "\n1 65532 obj\n<< /Type /Page /Parent 1 65533 R /MediaBox [ 0 0 1 1 ] >>\nendobj\n"
    "1 65533 obj\n<< /Type /Pages /Count 1 /Kids [ 1 65532 R ] >>\nendobj\n"
    "1 65534 obj\n<< /Type /Catalog /Pages 1 65533 R >>\nendobj\n"
    "trailer\n<< /Size 2 /Root 1 65534 R >>\n";
constexpr int kFirstStandInGeneration = 65532;

// Where the one object that begins at `input`'s position ends, tokens
// read as QPDF reads them: after its closing bracket, after the `R` of a
// reference, or after its one token; at the end of the input where an
// array or dictionary is left open, for QPDF to mend as it does. Nothing
// where no object begins there.
std::optional<qpdf_offset_t> object_end(const std::shared_ptr<InputSource>& input) {
  QPDFTokenizer tokenizer;
  auto next = [&] { return tokenizer.readToken(input, "object", /*allow_bad=*/true); };
  int depth = 0;
  for (qpdf_offset_t before = input->tell();; before = input->tell()) {
    const auto token = next();
    // A token cut short by the end reads as bad, again and again.
    const bool at_end = token.getType() == QPDFTokenizer::tt_eof || input->tell() == before;
    if (at_end) {
      if (depth == 0) return std::nullopt;
      return input->tell();
    }
    switch (token.getType()) {
      case QPDFTokenizer::tt_array_open:
      case QPDFTokenizer::tt_dict_open: ++depth; continue;
      case QPDFTokenizer::tt_array_close:
      case QPDFTokenizer::tt_dict_close:
        if (depth > 0) --depth;
        if (depth == 0) return input->tell();
        continue;
      default: break;
    }
    if (depth > 0) continue;
    const qpdf_offset_t end = input->tell();
    if (token.getType() != QPDFTokenizer::tt_integer) return end;
    // An integer may begin a reference: `N G R`.
    if (next().getType() == QPDFTokenizer::tt_integer && next().isWord("R")) return input->tell();
    input->seek(end, SEEK_SET);
    return end;
  }
}

// The one object that begins at `input`'s position, its references into
// `context`; nothing where no object begins there. The object's text is
// cut out first and parsed on its own, as QPDF parses an object given as
// text.
std::optional<QPDFObjectHandle> object_at(const std::shared_ptr<InputSource>& input,
                                          const std::string& description, QPDF* context) {
  const qpdf_offset_t begin = input->tell();
  const auto end = object_end(input);
  if (!end) return std::nullopt;
  std::string text(static_cast<size_t>(*end - begin), '\0');
  input->seek(begin, SEEK_SET);
  text.resize(input->read(text.data(), text.size()));
  return QPDFObjectHandle::parse(context, text, description);
}

// QPDF looks for the last startxref only this near the end of the file (a
// little over 1 KiB); without one there, it rebuilds the file.
constexpr size_t kStartxrefWindow = 2048;

// Whether QPDF may find a startxref near the end of `bytes`, and so read
// the cross-reference sections it leads to before anything else.
bool ends_with_startxref(const std::string& bytes) {
  const size_t from = bytes.size() > kStartxrefWindow ? bytes.size() - kStartxrefWindow : 0;
  return bytes.find("startxref", from) != std::string::npos;
}

bool has_page_tree(QPDFObjectHandle object) {
  return object.isDictionary() && object.getKey("/Pages").isDictionary();
}

bool is_catalog(QPDFObjectHandle object) {
  return has_page_tree(object) && object.getKey("/Type").isNameAndEquals("/Catalog");
}

// A security handler's dictionary, the password one's or the public-key
// one's: what a trailer's /Encrypt names, and what is left of it when the
// trailer is gone. Never held in an object stream.
bool is_encryption_dictionary(QPDFObjectHandle object) {
  return object.isDictionary() && object.getKey("/Filter").isName() &&
         ((object.getKey("/O").isString() && object.getKey("/U").isString()) ||
          object.getKey("/Recipients").isArray());
}

// Where an object was written: a top-level object's offset, with 0; an
// object-stream object's stream's offset, with its place in the stream
// from 1. A later position is a newer revision's.
using Position = std::pair<qpdf_offset_t, int>;

struct FoundCatalog {
  Position at;
  QPDFObjectHandle catalog;
  std::string how;  // for the warning
};

bool is_regular(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && !std::strchr("()<>[]{}/%", c);
}

// Whether bytes[begin, end) is a whole token, not part of a longer one.
bool is_token(const std::string& bytes, size_t begin, size_t end) {
  return (begin == 0 || !is_regular(bytes[begin - 1]) || bytes[begin] == '/') &&
         (end == bytes.size() || !is_regular(bytes[end]));
}

// Every place where `word` stands as a token in `bytes`.
std::vector<size_t> token_places(const std::string& bytes, const std::string& word) {
  std::vector<size_t> places;
  for (size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) {
    if (is_token(bytes, at, at + word.size())) places.push_back(at);
  }
  return places;
}

// The highest number an object written at the top level has (`N G obj`).
long long highest_object_number(const std::string& bytes) {
  long long highest = 0;
  for (size_t at : token_places(bytes, "obj")) {
    if (at == 0) continue;
    // Back over the generation and the spaces around it to the number.
    size_t end = bytes.find_last_not_of(" \t\r\n\f", at - 1);
    if (end == std::string::npos || !std::isdigit(static_cast<unsigned char>(bytes[end]))) continue;
    end = bytes.find_last_not_of("0123456789", end);
    if (end == std::string::npos) continue;
    end = bytes.find_last_not_of(" \t\r\n\f", end);
    if (end == std::string::npos || !std::isdigit(static_cast<unsigned char>(bytes[end]))) continue;
    const size_t begin = bytes.find_last_not_of("0123456789", end) + 1;  // npos + 1 is 0
    if (end - begin >= 7) continue;  // beyond what a PDF may number
    highest = std::max(highest, std::stoll(bytes.substr(begin, end - begin + 1)));
  }
  return highest;
}

// QPDF 12 takes a number above a third of the file's size for no object's
// (it allows three bytes an object); QPDF 11 takes any. So that both read
// the same objects, the file's end is put far enough out.
size_t room_for_numbers(const std::string& bytes) {
  return static_cast<size_t>(3 * highest_object_number(bytes) + 3);
}

void make_room_for_numbers(std::string& bytes) {
  const size_t room = room_for_numbers(bytes);
  if (room > bytes.size()) bytes.append(room - bytes.size(), ' ');
}

// What the trailers written in the file say, classic `trailer` dictionaries
// and cross-reference streams' alike: QPDF keeps only the one it reads
// first, and none of a file cut short.
struct TrailerScan {
  bool encrypted = false;
  std::optional<std::pair<qpdf_offset_t, QPDFObjGen>> last_root;  // where, and what it names
  // The newest value each of these keys has in a trailer, as written.
  std::map<std::string, std::pair<qpdf_offset_t, std::string>> kept;
};

// The entries a rebuilt document's trailer takes from the file's trailers:
// the document information and the file identifier. The rest (/Root
// aside) are the cross-reference sections' own, which QPDF writes anew.
constexpr const char* kKeptTrailerKeys[] = {"/Info", "/ID"};

// Dictionaries are read from a window of the file that ends where the
// next trailer or object begins, and at most this long: real trailers are
// a few hundred bytes, and a string left open in a damaged file must not
// make every later trailer be read to the end of the file.
constexpr size_t kLongestTrailer = 64 << 10;

// The farthest a stream's /Type (/XRef, /ObjStm) stands from its `obj`.
constexpr size_t kFarthestStreamType = 4 << 10;

class TrailerReader {
 public:
  explicit TrailerReader(const std::string& bytes) : bytes_(bytes) {
    // The references the dictionaries hold are only noted, never followed:
    // this stands in for the document they belong to.
    context_.setSuppressWarnings(true);
    context_.emptyPDF();
  }

  TrailerScan scan() {
    for (size_t at : token_places(bytes_, "trailer")) {
      const size_t dict = bytes_.find_first_not_of(" \t\r\n\f", at + 7);
      if (dict == std::string::npos || bytes_.compare(dict, 2, "<<") != 0) continue;
      note(at, dictionary_at(dict, window_end(dict, {"trailer", "startxref"})));
    }
    // A cross-reference stream's dictionary is never compressed: its /Type
    // is in the bytes, after the `obj` that begins the stream.
    for (size_t at : token_places(bytes_, "/XRef")) {
      const size_t obj = bytes_.rfind("obj", at);
      if (obj == std::string::npos || at - obj > kFarthestStreamType) continue;
      auto dict = dictionary_at(obj + 3, window_end(at, {"stream", "obj"}));
      auto type = dict.find("/Type");
      if (type != dict.end() && type->second.isNameAndEquals("/XRef")) note(obj, dict);
    }
    return result_;
  }

 private:
  using Entries = std::map<std::string, QPDFObjectHandle>;

  // Where the first of `words` after `from` begins, within the longest a
  // trailer may be.
  size_t window_end(size_t from, std::initializer_list<const char*> words) const {
    size_t end = std::min(bytes_.size(), from + kLongestTrailer);
    for (const char* word : words) end = std::min(end, bytes_.find(word, from + 1));
    return end;
  }

  // The entries of the dictionary that begins at `begin` and ends before
  // `end`, with their values unread: nothing where there is none.
  Entries dictionary_at(size_t begin, size_t end) {
    try {
      Buffer window(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes_.data() + begin)),
                    end - begin);
      auto input = std::make_shared<BufferInputSource>("trailer search", &window);
      auto object = object_at(input, "trailer", &context_);
      if (object && object->isDictionary()) return object->getDictAsMap();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
    return {};
  }

  void note(size_t at, Entries dict) {
    auto encrypt = dict.find("/Encrypt");
    // A null /Encrypt encrypts nothing; a reference is taken at its word.
    if (encrypt != dict.end() && (encrypt->second.isIndirect() || !encrypt->second.isNull())) {
      result_.encrypted = true;
    }
    auto root = dict.find("/Root");
    if (root != dict.end() && root->second.isIndirect() &&
        (!result_.last_root || static_cast<qpdf_offset_t>(at) > result_.last_root->first)) {
      result_.last_root = {{static_cast<qpdf_offset_t>(at), root->second.getObjGen()}};
    }
    for (const char* key : kKeptTrailerKeys) {
      auto entry = dict.find(key);
      // A reference is taken at its word, as for /Encrypt.
      if (entry == dict.end() || (!entry->second.isIndirect() && entry->second.isNull())) continue;
      auto [kept, first] = result_.kept.try_emplace(key);
      if (first || static_cast<qpdf_offset_t>(at) > kept->second.first) {
        kept->second = {static_cast<qpdf_offset_t>(at), entry->second.unparse()};
      }
    }
  }

  const std::string& bytes_;
  QPDF context_;
  TrailerScan result_;
};

// An object stream's objects as a reader reads them: each from its offset
// (past the header, from /First) to where the object ends, whatever
// follows it up to the next one (a comment, as QPDF's QDF mode writes
// between them; spaces; other bytes).
class StreamObjects {
 public:
  // Nothing to read where the stream has no header to go by.
  explicit StreamObjects(QPDFObjectHandle stream) {
    auto dict = stream.getDict();
    auto count = dict.getKey("/N"), first = dict.getKey("/First");
    if (!count.isInteger() || !first.isInteger()) return;
    data_ = stream.getStreamData(qpdf_dl_generalized);
    const auto size = static_cast<long long>(data_->getSize());
    const long long start = first.getIntValue();
    if (start < 0 || start > size) return;
    // The stream begins with a number and an offset (from /First) per object.
    std::istringstream header(
        std::string(reinterpret_cast<const char*>(data_->getBuffer()), static_cast<size_t>(start)));
    long long number = 0, offset = 0;
    for (long long i = 0; i < count.getIntValue() && header >> number >> offset; ++i) {
      if (number <= 0 || number > INT_MAX || offset < 0 || offset > size - start) continue;
      entries_.emplace_back(static_cast<int>(number), start + offset);
    }
    input_ = std::make_shared<BufferInputSource>("object stream", data_.get());
  }

  // The objects' numbers and their places in the stream, in stream order.
  const std::vector<std::pair<int, qpdf_offset_t>>& entries() const { return entries_; }

  // The object at `offset`, its references into `pdf`. Throws where no
  // object begins there.
  QPDFObjectHandle read(QPDF& pdf, int number, qpdf_offset_t offset) {
    input_->seek(offset, SEEK_SET);
    auto object = object_at(input_, "object " + std::to_string(number), &pdf);
    if (!object) throw std::runtime_error("no object");
    return *object;
  }

 private:
  std::shared_ptr<Buffer> data_;
  std::vector<std::pair<int, qpdf_offset_t>> entries_;
  std::shared_ptr<BufferInputSource> input_;
};

// Finds the last catalog in the file. QPDF's rebuild reads only the objects
// written at the top level; those held in object streams are read here
// and handed to QPDF, unless QPDF knows them already.
class CatalogSearch {
 public:
  CatalogSearch(QPDF& pdf, const std::string& bytes)
      : pdf_(pdf), bytes_(bytes), xref_(pdf.getXRefTable()) {}

  std::optional<FoundCatalog> last_catalog() {
    // The objects held in streams are put in place before any other object
    // is read: QPDF 12 reads a reference to an object it does not know as
    // null, for good.
    std::vector<std::pair<qpdf_offset_t, QPDFObjGen>> streams;
    for (auto& [id, entry] : xref_) {
      if (!is_written(id, entry) || !may_be_object_stream(entry.getOffset())) continue;
      auto object = pdf_.getObject(id);
      if (object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/ObjStm")) {
        streams.emplace_back(entry.getOffset(), id);
      }
    }
    // In file order, so that a later stream's object replaces an earlier.
    std::sort(streams.begin(), streams.end());
    for (auto& [offset, id] : streams) look_into(offset, pdf_.getObject(id));
    for (auto& [id, entry] : xref_) {
      if (!is_written(id, entry)) continue;
      auto object = pdf_.getObject(id);
      if (is_encryption_dictionary(object)) throw Failure("File is encrypted.");
      if (!object.isStream()) candidates_.push_back({{entry.getOffset(), 0}, id});
    }
    // Only now that every object is in place: a catalog's /Pages may be
    // held in a stream, written before or after it.
    std::optional<FoundCatalog> best;
    for (auto& [at, id] : candidates_) {
      auto object = pdf_.getObject(id);
      if (is_catalog(object) && (!best || at >= best->at)) {
        best = FoundCatalog{at, object, "the last one written in the file"};
      }
    }
    return best;
  }

 private:
  // Hands QPDF the objects of `stream` it does not know, and lists each
  // object of the stream as a candidate where it stands.
  void look_into(qpdf_offset_t offset, QPDFObjectHandle stream) {
    std::optional<StreamObjects> objects;
    try {
      objects.emplace(stream);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      return;  // a stream QPDF cannot decode holds nothing to find
    }
    int place = 0;
    for (auto& [number, at] : objects->entries()) {
      ++place;
      const QPDFObjGen id(number, 0);
      auto known = xref_.find(id);
      if (known == xref_.end()) {
        try {
          pdf_.replaceObject(id, objects->read(pdf_, number, at));
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception&) {
          continue;
        }
      } else if (known->second.getType() != 2 ||
                 known->second.getObjStreamNumber() != stream.getObjectID()) {
        continue;  // QPDF holds another copy of it, which counts
      }
      candidates_.push_back({{offset, place}, id});
    }
  }

  // An object written at the top level of the file, not one of the stand-ins.
  static bool is_written(QPDFObjGen id, const QPDFXRefEntry& entry) {
    return entry.getType() == 1 && id.getGen() < kFirstStandInGeneration;
  }

  // Whether the object at `offset` may be an object stream: its dictionary,
  // which comes before the word `stream` and that before its `endobj`,
  // says /ObjStm.
  bool may_be_object_stream(qpdf_offset_t offset) const {
    const auto at = static_cast<size_t>(offset);
    if (at >= bytes_.size()) return false;
    // Looked for within the farthest a /Type may stand, not to the end of
    // a file without object streams for every object.
    const std::string_view dictionary = std::string_view(bytes_).substr(at, kFarthestStreamType);
    const size_t data = dictionary.find("stream");
    const size_t type = dictionary.find("/ObjStm");
    return type < data && data != std::string_view::npos && data < dictionary.find("endobj");
  }

  QPDF& pdf_;
  const std::string& bytes_;
  const std::map<QPDFObjGen, QPDFXRefEntry> xref_;
  std::vector<std::pair<Position, QPDFObjGen>> candidates_;
};

// The catalog that the last trailer naming one names, once every object is
// in place; nothing where that is no dictionary with a page tree.
std::optional<FoundCatalog> catalog_of_last_trailer(QPDF& pdf, const TrailerScan& trailers) {
  if (!trailers.last_root) return std::nullopt;
  auto root = pdf.getObject(trailers.last_root->second);
  if (!has_page_tree(root)) return std::nullopt;
  const qpdf_offset_t at = trailers.last_root->first;
  return FoundCatalog{{at, 0}, root, "as the trailer at offset " + std::to_string(at) + " names"};
}

// A trailer speaks for its revision, and names a catalog without /Type
// that the search passes by; but a file cut short keeps only its older
// trailers, which name an older catalog than the one last written. So of
// the two, whichever was written later speaks for the newer revision.
std::optional<FoundCatalog> newer(std::optional<FoundCatalog> named,
                                  std::optional<FoundCatalog> found) {
  if (!named) return found;
  if (!found) return named;
  return found->at > named->at ? found : named;
}

// Gives the rebuilt document a trailer of the tool's own: `catalog`, and
// the newest of each kept entry in the file's trailers, whichever trailer
// QPDF's rebuild took (QPDF 11 takes the first in the file, QPDF 12 the
// last that names a catalog, the stand-in's).
void set_trailer(QPDF& pdf, QPDFObjectHandle catalog, const TrailerScan& trailers) {
  QPDFObjectHandle trailer = pdf.getTrailer();
  for (const auto& key : trailer.getKeys()) {
    if (key != "/Size") trailer.removeKey(key);
  }
  trailer.replaceKey("/Root", catalog);
  for (const auto& [key, value] : trailers.kept) {
    // Parsed in an array, where a reference stands whole.
    trailer.replaceKey(key,
                       QPDFObjectHandle::parse(&pdf, "[" + value.second + "]").getArrayItem(0));
  }
}

// Reads `bytes` and sets as its catalog the newer of the last one written
// and the one the last trailer naming one names; nothing where there is
// none, or QPDF cannot read the file.
std::unique_ptr<QPDF> read_and_name_catalog(const std::string& path, const std::string& bytes,
                                            const TrailerScan& trailers) {
  auto pdf = std::make_unique<QPDF>();
  try {
    pdf->processMemoryFile(path.c_str(), bytes.data(), bytes.size());
    auto found = CatalogSearch(*pdf, bytes).last_catalog();  // puts every object in place
    auto catalog = newer(catalog_of_last_trailer(*pdf, trailers), found);
    if (!catalog) return nullptr;
    set_trailer(*pdf, catalog->catalog, trailers);
    pdf->warn(qpdf_e_damaged_pdf, "trailer", 0,
              "using object " + catalog->catalog.getObjGen().unparse(' ') +
                  " as the document catalog, " + catalog->how);
  } catch (const Failed&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  return pdf;
}

}  // namespace

bool lacks_catalog(const QPDFExc& error) {
  const std::string& detail = error.getMessageDetail();
  return detail == "unable to find trailer dictionary while recovering damaged file" ||
         detail == "unable to find /Root dictionary";
}

std::unique_ptr<QPDF> read_with_room_for_numbers(const std::string& path, std::string& bytes) {
  if (room_for_numbers(bytes) <= bytes.size()) return nullptr;
  const size_t startxref = bytes.rfind("startxref");
  if (startxref == std::string::npos) return nullptr;
  // Past the room, the end of the file again, where QPDF looks for it.
  const std::string end = bytes.substr(startxref);
  make_room_for_numbers(bytes);
  bytes += "\n" + end;
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  try {
    pdf->processMemoryFile(path.c_str(), bytes.data(), bytes.size());
    pdf->getRoot();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  return pdf;
}

std::unique_ptr<QPDF> read_with_found_catalog(const std::string& path, std::string& bytes) {
  const TrailerScan trailers = TrailerReader(bytes).scan();
  // With its trailer gone, an encrypted file's strings and streams could
  // not be decrypted: writing them out would pass off noise as the
  // document. A trailer's /Encrypt says so, or the security handler's
  // dictionary where no trailer is left; the word alone is metadata's or
  // /EncryptMetadata's.
  if (trailers.encrypted) throw Failure("File is encrypted.");
  // Without a startxref near the end, QPDF rebuilds the file from its
  // objects, the last written copy of each, rather than read again the
  // cross-reference sections that led it to no catalog (entries that all
  // say offset 0, as a linearizer's first pass leaves them) or to damage.
  if (ends_with_startxref(bytes)) bytes.append(kStartxrefWindow, ' ');
  make_room_for_numbers(bytes);
  bytes += kStandIns;
  return read_and_name_catalog(path, bytes, trailers);
}

}  // namespace uprightify
