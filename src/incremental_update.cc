#include "incremental_update.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QUtil.hh>

#include "failure.h"

namespace uprightify {

namespace {

// Far deeper than any real form or page tree.
constexpr int kDeepestField = 64;
constexpr int kDeepestTree = 4096;

bool is_signature_value(QPDFObjectHandle field) {
  auto value = field.getKey("/V");
  return value.isDictionary() && value.hasKey("/ByteRange");
}

bool any_signed_field(QPDFObjectHandle kids, int depth, std::set<QPDFObjGen>& seen) {
  if (!kids.isArray() || depth > kDeepestField) return false;
  for (auto& field : kids.aitems()) {
    if (!field.isDictionary()) continue;
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
    if (is_signature_value(field) || any_signed_field(field.getKey("/Kids"), depth + 1, seen)) {
      return true;
    }
  }
  return false;
}

// A page's widgets, and the fields above them, which need not be listed
// in the form.
bool any_signed_widget(QPDFObjectHandle annotations) {
  if (!annotations.isArray()) return false;
  for (auto& annotation : annotations.aitems()) {
    auto field = annotation;
    for (int depth = 0; field.isDictionary() && depth <= kDeepestField; ++depth) {
      if (is_signature_value(field)) return true;
      field = field.getKey("/Parent");
    }
  }
  return false;
}

// FNV-1a over bytes, from `seed`: a digest quick enough for every stream
// of a document, where telling changed data from unchanged is all.
uint64_t fnv1a(uint64_t hash, const unsigned char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) hash = (hash ^ data[i]) * 0x100000001b3u;
  return hash;
}

constexpr uint64_t kFnvStart = 0xcbf29ce484222325u;

// The digest of what passes through, with its length.
class Digest : public Pipeline {
 public:
  Digest() : Pipeline("digest", nullptr) {}
  void write(unsigned char const* data, size_t len) override {
    hash_ = fnv1a(hash_, data, len);
    length_ += len;
  }
  void finish() override {}
  std::string text() const { return std::to_string(hash_) + ":" + std::to_string(length_); }

 private:
  uint64_t hash_ = kFnvStart;
  uint64_t length_ = 0;
};

// An object's serialised form; for a stream, its dictionary and a digest
// of its data as held.
std::string form_of(QPDFObjectHandle object) {
  if (!object.isStream()) return object.unparseResolved();
  Digest digest;
  const bool read = object.pipeStreamData(&digest, nullptr, 0, qpdf_dl_none, true);
  return object.getDict().unparse() + " stream " + (read ? digest.text() : "unread");
}

// Passes bytes on, counting them, and digests them for the revision's
// file identifier: the same update, the same identifier.
class Counted : public Pipeline {
 public:
  explicit Counted(Pipeline* next, uint64_t start) : Pipeline("update", next), at_(start) {}
  void write(unsigned char const* data, size_t len) override {
    low_ = fnv1a(low_, data, len);
    high_ = fnv1a(high_, data, len);
    at_ += len;
    getNext()->write(data, len);
  }
  void finish() override { getNext()->finish(); }
  uint64_t at() const { return at_; }
  // 16 bytes as 32 hexadecimal digits.
  std::string identifier() const {
    char text[33];
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, high_, low_);
    return text;
  }

 private:
  uint64_t at_;
  uint64_t low_ = kFnvStart, high_ = kFnvStart ^ 0x5bd1e9955bd1e995u;
};

// The stream's data as it will be written, and its dictionary to match.
std::pair<QPDFObjectHandle, std::string> stream_to_write(QPDFObjectHandle stream) {
  QPDFObjectHandle dict = stream.getDict().shallowCopy();
  Pl_Buffer buffer("stream data");
  // Made by the conversion and never compressed: compressed here, as the
  // writer would.
  const bool compress = !stream.getDict().hasKey("/Filter");
  Pl_Flate flate("compress", &buffer, Pl_Flate::a_deflate);
  Pipeline* into = compress ? static_cast<Pipeline*>(&flate) : &buffer;
  if (!stream.pipeStreamData(into, nullptr, 0, qpdf_dl_none)) {
    throw PdfError("object " + stream.getObjGen().unparse(' ') + " cannot be read");
  }
  if (compress) {
    dict.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    dict.removeKey("/DecodeParms");  // parameters of no filter
  }
  auto data = buffer.getBufferSharedPointer();
  dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
  return {dict, std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())};
}

void write_object(Counted& out, QPDFObjectHandle object) {
  out.writeString(object.getObjGen().unparse(' ') + " obj\n");
  if (object.isStream()) {
    auto [dict, data] = stream_to_write(object);
    out.writeString(dict.unparse() + "\nstream\n");
    out.writeString(data);
    out.writeString("\nendstream\nendobj\n");
  } else {
    out.writeString(object.unparseResolved() + "\nendobj\n");
  }
}

struct Entry {
  QPDFObjGen id;
  uint64_t offset;
};

// Runs of consecutive object numbers: [first, count] pairs.
std::vector<std::pair<int, int>> runs_of(const std::vector<Entry>& entries) {
  std::vector<std::pair<int, int>> runs;
  for (const auto& entry : entries) {
    const int number = entry.id.getObj();
    if (!runs.empty() && runs.back().first + runs.back().second == number) {
      ++runs.back().second;
    } else {
      runs.push_back({number, 1});
    }
  }
  return runs;
}

// The trailer entries of the update: the file's own (its catalog,
// document information and whatever else it keeps there), where the
// previous section is, and the identifier, whose first half stays the
// document's and whose second is this revision's.
std::string trailer_entries(QPDF& pdf, const UpdatedFile& file, int size,
                            const std::string& revision_id) {
  QPDFObjectHandle trailer = pdf.getTrailer();
  std::string entries =
      "/Size " + std::to_string(size) + " /Prev " + std::to_string(file.last_xref);
  // What describes a cross-reference section, not the document, stays
  // with the section it describes.
  static const std::set<std::string> kOfTheSection = {
      "/Size",   "/Prev",        "/XRefStm", "/ID",      "/Type",         "/W", "/Index", "/Length",
      "/Filter", "/DecodeParms", "/F",       "/FFilter", "/FDecodeParms", "/DL"};
  for (auto& [key, value] : trailer.ditems()) {
    if (!kOfTheSection.count(key) && !value.isNull()) entries += " " + key + " " + value.unparse();
  }
  auto id = trailer.getKey("/ID");
  const std::string first =
      id.isArray() && id.getArrayNItems() == 2 && id.getArrayItem(0).isString()
          ? "<" + QUtil::hex_encode(id.getArrayItem(0).getStringValue()) + ">"
          : "<" + revision_id + ">";
  return entries + " /ID [" + first + " <" + revision_id + ">]";
}

void write_table(Counted& out, const std::vector<Entry>& entries, const std::string& trailer) {
  const uint64_t start = out.at();
  out.writeString("xref\n");
  size_t i = 0;
  for (auto [first, count] : runs_of(entries)) {
    out.writeString(std::to_string(first) + " " + std::to_string(count) + "\n");
    for (int k = 0; k < count; ++k, ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%010" PRIu64 " %05d n\r\n", entries[i].offset,
                    entries[i].id.getGen());
      out.writeString(line);
    }
  }
  out.writeString("trailer\n<< " + trailer + " >>\nstartxref\n" + std::to_string(start) +
                  "\n%%EOF\n");
}

void write_xref_stream(Counted& out, std::vector<Entry> entries, int number,
                       const std::string& trailer) {
  const uint64_t start = out.at();
  entries.push_back({QPDFObjGen(number, 0), start});
  int width = 1;
  while (width < 8 && (start >> (8 * width)) != 0) ++width;
  std::string data;
  for (const auto& entry : entries) {
    data += '\1';
    for (int byte = width - 1; byte >= 0; --byte) {
      data += static_cast<char>((entry.offset >> (8 * byte)) & 0xff);
    }
    data += static_cast<char>((entry.id.getGen() >> 8) & 0xff);
    data += static_cast<char>(entry.id.getGen() & 0xff);
  }
  std::string index;
  for (auto [first, count] : runs_of(entries)) {
    index += (index.empty() ? "" : " ") + std::to_string(first) + " " + std::to_string(count);
  }
  out.writeString(std::to_string(number) + " 0 obj\n<< /Type /XRef " + trailer + " /W [1 " +
                  std::to_string(width) + " 2] /Index [" + index + "] /Length " +
                  std::to_string(data.size()) + " >>\nstream\n");
  out.writeString(data);
  out.writeString("\nendstream\nendobj\nstartxref\n" + std::to_string(start) + "\n%%EOF\n");
}

}  // namespace

bool holds_signature(QPDF& pdf) {
  std::set<QPDFObjGen> seen;
  auto form = pdf.getRoot().getKey("/AcroForm");
  if (form.isDictionary() && any_signed_field(form.getKey("/Fields"), 0, seen)) return true;
  // Usage rights and certification are signatures kept under /Perms.
  auto permissions = pdf.getRoot().getKey("/Perms");
  if (permissions.isDictionary()) {
    for (auto& [name, signature] : permissions.ditems()) {
      if (signature.isDictionary() && signature.hasKey("/ByteRange")) return true;
    }
  }
  // A signature field is part of the form: with no form, there is none to
  // look for (and the page tree of a long document is not walked twice).
  if (!form.isDictionary()) return false;
  // The page tree walked by hand: QPDF's own page list mends the tree as
  // it goes, which must wait until what the file holds is recorded.
  std::set<QPDFObjGen> walked;
  std::vector<std::pair<QPDFObjectHandle, int>> nodes = {{pdf.getRoot().getKey("/Pages"), 0}};
  while (!nodes.empty()) {
    auto [node, depth] = nodes.back();
    nodes.pop_back();
    if (!node.isDictionary() || depth > kDeepestTree) continue;
    if (node.isIndirect() && !walked.insert(node.getObjGen()).second) continue;
    if (any_signed_widget(node.getKey("/Annots"))) return true;
    auto kids = node.getKey("/Kids");
    if (kids.isArray()) {
      for (auto& kid : kids.aitems()) nodes.push_back({kid, depth + 1});
    }
  }
  return false;
}

ObjectSnapshot::ObjectSnapshot(QPDF& pdf) {
  for (auto& object : pdf.getAllObjects()) forms_.emplace(object.getObjGen(), form_of(object));
}

std::vector<QPDFObjectHandle> ObjectSnapshot::changed(QPDF& pdf) const {
  std::vector<QPDFObjectHandle> changed;
  for (auto& object : pdf.getAllObjects()) {
    auto before = forms_.find(object.getObjGen());
    if (before == forms_.end() || before->second != form_of(object)) changed.push_back(object);
  }
  std::sort(changed.begin(), changed.end(),
            [](QPDFObjectHandle& a, QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });
  return changed;
}

std::optional<UpdatedFile> updated_file(const Document& document) {
  // QPDF reads a file with bytes before its header by counting offsets
  // from the header; an update written after it would have to as well.
  // Such a file's signatures cover those bytes and no longer check.
  if (document.read(0, 5) != "%PDF-") return std::nullopt;
  UpdatedFile file;
  file.size = document.size();
  const uint64_t tail_start = file.size > 1024 ? file.size - 1024 : 0;
  const std::string tail = document.read(tail_start, static_cast<size_t>(file.size - tail_start));
  file.ends_with_newline = !tail.empty() && (tail.back() == '\n' || tail.back() == '\r');
  const size_t keyword = tail.rfind("startxref");
  if (keyword == std::string::npos) return std::nullopt;
  const char* number = tail.c_str() + keyword + 9;
  char* end = nullptr;
  file.last_xref = std::strtoull(number, &end, 10);
  if (end == number) return std::nullopt;
  // A table begins "xref"; a stream "12 0 obj".
  const std::string head = document.read(file.last_xref, 64);
  const size_t start = head.find_first_not_of(" \t\r\n\f");
  if (start == std::string::npos) return std::nullopt;
  if (head.compare(start, 4, "xref") == 0) return file;
  int object = 0, generation = 0, read = 0;
  if (std::sscanf(head.c_str() + start, "%d %d obj%n", &object, &generation, &read) != 2 ||
      read == 0) {
    return std::nullopt;
  }
  file.xref_is_stream = true;
  return file;
}

void write_update_section(QPDF& pdf, const std::vector<QPDFObjectHandle>& objects,
                          const UpdatedFile& file, Pipeline* out) {
  uint64_t start = file.size;
  if (!file.ends_with_newline) {
    out->writeCStr("\n");
    ++start;
  }
  Counted counted(out, start);
  std::vector<Entry> entries;
  int size = 1;
  auto given = pdf.getTrailer().getKey("/Size");
  if (given.isInteger() && given.getIntValue() > 0 && given.getIntValue() < INT32_MAX) {
    size = static_cast<int>(given.getIntValue());
  }
  for (auto& object : objects) {
    entries.push_back({object.getObjGen(), counted.at()});
    write_object(counted, object);
    size = std::max(size, object.getObjectID() + 1);
  }
  const std::string revision_id = counted.identifier();
  if (file.xref_is_stream) {
    write_xref_stream(counted, entries, size, trailer_entries(pdf, file, size + 1, revision_id));
  } else {
    write_table(counted, entries, trailer_entries(pdf, file, size, revision_id));
  }
  counted.finish();
}

}  // namespace uprightify
