#include "catalog_recovery.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "failure.h"

namespace uprightify {

namespace {

// Appended to the file, for QPDF's rebuild to find where the file has no
// trailer. It names no catalog: that is set once found.
const char kStandInTrailer[] = "\ntrailer\n<< /Size 1 >>\n";

bool is_catalog(QPDFObjectHandle object) {
  return object.isDictionary() && object.getKey("/Type").isNameAndEquals("/Catalog") &&
         object.getKey("/Pages").isDictionary();
}

// An object stream's objects: its number and its text, in stream order.
std::vector<std::pair<int, std::string>> objects_in_stream(QPDFObjectHandle stream) {
  auto dict = stream.getDict();
  auto count = dict.getKey("/N"), first = dict.getKey("/First");
  if (!count.isInteger() || !first.isInteger()) return {};
  auto data = stream.getStreamData(qpdf_dl_generalized);
  const std::string text(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  const long long start = first.getIntValue();
  if (start < 0 || start > static_cast<long long>(text.size())) return {};
  // The stream begins with a number and an offset (from /First) per object.
  std::istringstream header(text.substr(0, static_cast<size_t>(start)));
  std::vector<std::pair<long long, long long>> entries;
  long long number = 0, offset = 0;
  while (static_cast<long long>(entries.size()) < count.getIntValue() &&
         header >> number >> offset) {
    entries.emplace_back(number, offset);
  }
  std::vector<std::pair<int, std::string>> objects;
  for (size_t i = 0; i < entries.size(); ++i) {
    const long long begin = start + entries[i].second;
    const long long end = i + 1 < entries.size() ? start + entries[i + 1].second
                                                 : static_cast<long long>(text.size());
    if (entries[i].first <= 0 || entries[i].first > INT_MAX || begin < start || end < begin ||
        end > static_cast<long long>(text.size())) {
      continue;
    }
    objects.emplace_back(static_cast<int>(entries[i].first),
                         text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
  }
  return objects;
}

// Finds the last catalog in the file. QPDF's rebuild reads only the objects
// written at the top level; those held in object streams are read here
// and handed to QPDF, unless QPDF knows them already.
class CatalogSearch {
 public:
  explicit CatalogSearch(QPDF& pdf) : pdf_(pdf), xref_(pdf.getXRefTable()) {}

  std::optional<QPDFObjectHandle> last_catalog() {
    std::vector<std::pair<qpdf_offset_t, QPDFObjGen>> streams;
    for (auto& [id, entry] : xref_) {
      if (entry.getType() != 1) continue;
      auto object = pdf_.getObject(id);
      if (object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/ObjStm")) {
        streams.emplace_back(entry.getOffset(), id);
      } else {
        consider({entry.getOffset(), 0}, object);
      }
    }
    // In file order, so that a later stream's object replaces an earlier.
    // Every object is in place before any is looked at: a catalog's /Pages
    // may come after it.
    std::sort(streams.begin(), streams.end());
    std::vector<std::pair<Position, QPDFObjGen>> contained;
    for (auto& [offset, id] : streams) look_into(offset, pdf_.getObject(id), contained);
    for (auto& [at, id] : contained) consider(at, pdf_.getObject(id));
    return best_;
  }

 private:
  using Position = std::pair<qpdf_offset_t, int>;  // offset, place in its stream

  void consider(Position at, QPDFObjectHandle object) {
    if (is_catalog(object) && (!best_at_ || at >= *best_at_)) {
      best_at_ = at;
      best_ = object;
    }
  }

  // Hands QPDF the objects of `stream` it does not know, and lists where
  // each object of the stream stands.
  void look_into(qpdf_offset_t offset, QPDFObjectHandle stream,
                 std::vector<std::pair<Position, QPDFObjGen>>& contained) {
    std::vector<std::pair<int, std::string>> objects;
    try {
      objects = objects_in_stream(stream);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      return;  // a stream QPDF cannot decode holds nothing to find
    }
    int place = 0;
    for (auto& [number, text] : objects) {
      ++place;
      const QPDFObjGen id(number, 0);
      auto known = xref_.find(id);
      if (known == xref_.end()) {
        try {
          pdf_.replaceObject(
              id, QPDFObjectHandle::parse(&pdf_, text, "object " + std::to_string(number)));
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception&) {
          continue;
        }
      } else if (known->second.getType() != 2 ||
                 known->second.getObjStreamNumber() != stream.getObjectID()) {
        continue;  // QPDF holds another copy of it, which counts
      }
      contained.push_back({{offset, place}, id});
    }
  }

  QPDF& pdf_;
  const std::map<QPDFObjGen, QPDFXRefEntry> xref_;
  std::optional<Position> best_at_;
  std::optional<QPDFObjectHandle> best_;
};

}  // namespace

bool lacks_catalog(const QPDFExc& error) {
  const std::string& detail = error.getMessageDetail();
  return detail == "unable to find trailer dictionary while recovering damaged file" ||
         detail == "unable to find /Root dictionary";
}

std::unique_ptr<QPDF> read_with_found_catalog(const std::string& path, std::string& bytes) {
  // Without its trailer, an encrypted file's strings and streams could not
  // be decrypted: writing them out would pass off noise as the document.
  if (bytes.find("/Encrypt") != std::string::npos) return nullptr;
  bytes += kStandInTrailer;
  auto pdf = std::make_unique<QPDF>();
  try {
    pdf->processMemoryFile(path.c_str(), bytes.data(), bytes.size());
    auto catalog = CatalogSearch(*pdf).last_catalog();
    if (!catalog) return nullptr;
    pdf->getTrailer().replaceKey("/Root", *catalog);
    pdf->warn(
        qpdf_e_damaged_pdf, "trailer", 0,
        "no trailer names the document catalog; using object " + catalog->getObjGen().unparse(' '));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  auto count = pdf->getRoot().getKey("/Pages").getKey("/Count");
  const size_t pages = QPDFPageDocumentHelper(*pdf).getAllPages().size();
  if (count.isInteger() && count.getIntValue() > static_cast<long long>(pages)) {
    throw PdfError(path + ": only " + std::to_string(pages) + " of " +
                   std::to_string(count.getIntValue()) +
                   " pages could be recovered from the damaged file");
  }
  return pdf;
}

}  // namespace uprightify
