#include "recovery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <optional>
#include <vector>

#include <qpdf/QPDFTokenizer.hh>

#include "failure.h"
#include "spliced_source.h"
#include "trailer_chain.h"

namespace uprightify {

namespace {

// QPDF 12 takes an object number above a third of the size of what it
// reads for no object's (it allows three bytes an object; QPDF 11 takes
// any). The spaces between the file and what the tool writes make room
// for every number the file uses. They are never held in memory.
size_t room_for_numbers(size_t size, int highest) {
  const size_t wanted = 3 * static_cast<size_t>(highest) + 3;
  return wanted > size ? wanted - size : 0;
}

int highest_number(const ScannedFile& scan) {
  return scan.objects.empty() ? 0 : scan.objects.rbegin()->first;
}

const ObjectCopy* copy_named(const ScannedFile& scan, QPDFObjGen id) {
  auto found = scan.objects.find(id.getObj());
  if (found == scan.objects.end() || found->second.generation != id.getGen()) return nullptr;
  return &found->second;
}

bool has_page_tree(const ScannedFile& scan, const ObjectCopy& object) {
  if (!object.is_dictionary) return false;
  if (object.pages_in_place) return true;
  const ObjectCopy* pages = object.pages ? copy_named(scan, *object.pages) : nullptr;
  return pages && pages->is_dictionary;
}

struct Choice {
  Position at;
  QPDFObjGen catalog;
  std::string how;  // for the warning
};

// The last object written with /Type /Catalog and a page tree.
std::optional<Choice> last_catalog_written(const ScannedFile& scan) {
  std::optional<Choice> best;
  for (const auto& [number, object] : scan.objects) {
    if (!object.is_catalog || !has_page_tree(scan, object)) continue;
    if (!best || object.at > best->at) {
      best = Choice{object.at, QPDFObjGen(number, object.generation),
                    "the last one written in the file"};
    }
  }
  return best;
}

// The catalog that the last trailer naming one names, where it has a page
// tree: a trailer speaks for its revision, and may name a catalog without
// /Type.
std::optional<Choice> catalog_of_last_trailer(const ScannedFile& scan) {
  for (auto trailer = scan.trailers.rbegin(); trailer != scan.trailers.rend(); ++trailer) {
    if (!trailer->root) continue;
    const ObjectCopy* root = copy_named(scan, *trailer->root);
    if (!root || !has_page_tree(scan, *root)) return std::nullopt;
    return Choice{{trailer->at, 0},
                  *trailer->root,
                  "as the trailer at offset " + std::to_string(trailer->at) + " names"};
  }
  return std::nullopt;
}

// Of the two, whichever was written later speaks for the newer revision:
// a file cut short keeps only its older trailers, which name an older
// catalog than the one last written.
std::optional<Choice> choose_catalog(const ScannedFile& scan) {
  auto named = catalog_of_last_trailer(scan), found = last_catalog_written(scan);
  if (!named) return found;
  if (!found) return named;
  return found->at > named->at ? found : named;
}

// The newest non-empty value of a trailer entry.
std::string newest(const ScannedFile& scan, std::string TrailerEntries::*entry) {
  for (auto trailer = scan.trailers.rbegin(); trailer != scan.trailers.rend(); ++trailer) {
    if (!((*trailer).*entry).empty()) return (*trailer).*entry;
  }
  return "";
}

// An integer token's value as QPDF takes an object's number or generation
// from it (leading zeros and all); -1 for one no object has.
long long value_of(const QPDFTokenizer::Token& token) {
  const std::string& text = token.getValue();
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoll(text);
}

std::string table_entry(qpdf_offset_t offset, int generation) {
  char entry[32];
  std::snprintf(entry, sizeof entry, "%010" PRId64 " %05d n \n", static_cast<int64_t>(offset),
                generation);
  return entry;
}

// Writes after the file what QPDF is to read it by: the objects held in
// object streams whose copies are the newest, again at the top level, and
// the streams whose /Length misses, with the length found (their data
// itself read where it stands in the file); a
// cross-reference table of every object; and a trailer naming `catalog`.
// QPDF counts every offset from `origin`, where the file's header stands.
void write_after(SplicedSource& source, const ScannedFile& scan, const Choice& catalog,
                 qpdf_offset_t origin) {
  std::map<int, std::pair<qpdf_offset_t, int>> places;  // number -> (offset, generation)
  for (const auto& [number, object] : scan.objects) {
    if (object.text) {
      source.append("\n");
      places[number] = {source.size() - origin, 0};
      source.append(std::to_string(number) + " 0 obj\n");
      source.append_view(*object.text);
      source.append("\nendobj\n");
    } else if (object.fixed_dictionary) {
      source.append("\n");
      places[number] = {source.size() - origin, object.generation};
      source.append(std::to_string(number) + " " + std::to_string(object.generation) + " obj\n" +
                    *object.fixed_dictionary + "\nstream\n");
      source.append_view(object.data);
      source.append("\nendstream\nendobj\n");
    } else if (object.at.first >= origin) {
      places[number] = {object.at.first - origin, object.generation};
    }  // before the header QPDF counts from, no offset reaches it
  }
  source.append("\n");
  const qpdf_offset_t xref = source.size() - origin;
  std::string tail = "xref\n0 1\n0000000000 65535 f \n";
  for (auto run = places.begin(); run != places.end();) {
    auto end = run;
    int count = 0;
    while (end != places.end() && end->first == run->first + count) ++end, ++count;
    tail += std::to_string(run->first) + " " + std::to_string(count) + "\n";
    for (; run != end; ++run) tail += table_entry(run->second.first, run->second.second);
  }
  tail += "trailer\n<< /Size " + std::to_string(highest_number(scan) + 1) + " /Root " +
          catalog.catalog.unparse(' ') + " R";
  for (auto [key, entry] :
       {std::pair{"/Info", &TrailerEntries::info}, {"/ID", &TrailerEntries::id}}) {
    const std::string value = newest(scan, entry);
    if (!value.empty()) tail += std::string(" ") + key + " " + value;
  }
  // QPDF finds the table by the last `startxref` in the last KiB of what
  // it reads: it ends what the tool writes.
  source.append(tail + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
}

// Has QPDF read `source`, with no rebuild: the tool's table is all it may
// go by. Returns nothing where QPDF cannot.
std::unique_ptr<QPDF> read_as_sound(std::shared_ptr<SplicedSource> source, qpdf_offset_t origin) {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->setAttemptRecovery(false);
  try {
    pdf->processInputSource(source);
    pdf->getRoot();
    if (!objects_stand_where_listed(*pdf, source, origin)) return nullptr;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  // From here on QPDF may mend what it reads where the table is right and
  // an object is not: a stream whose /Length misses its `endstream` in a
  // file read as it stands (the tool wrote every other again with its
  // length). With every header checked as QPDF reads it, nothing gives it
  // cause to rebuild the table.
  pdf->setAttemptRecovery(true);
  return pdf;
}

}  // namespace

bool objects_stand_where_listed(QPDF& pdf, const std::shared_ptr<InputSource>& input,
                                qpdf_offset_t origin) {
  std::vector<std::pair<qpdf_offset_t, QPDFObjGen>> places;
  for (const auto& [id, entry] : pdf.getXRefTable()) {
    // QPDF takes offset 0 for a deleted object's, and reads null.
    if (entry.getType() == 1 && entry.getOffset() != 0) places.emplace_back(entry.getOffset(), id);
  }
  std::sort(places.begin(), places.end());  // read in file order
  input->seek(0, SEEK_END);
  const qpdf_offset_t size = input->tell();
  // QPDF 12 takes a number at or above a third of the size it reads for no
  // object's, and rebuilds the table when it is asked for one; QPDF 11
  // takes any. Such a number is no object's here either.
  const qpdf_offset_t highest = (size - origin) / 3;
  QPDFTokenizer tokenizer;
  // No header QPDF reads is longer: 20 bytes hold the longest numbers it
  // takes, with leading zeros to spare; a longer one fails the file here.
  auto next = [&] { return tokenizer.readToken(input, "header", /*allow_bad=*/true, 20); };
  for (const auto& [offset, id] : places) {
    if (offset < 0 || origin + offset >= size || id.getObj() >= highest) return false;
    input->seek(origin + offset, SEEK_SET);
    auto number = next(), generation = next(), obj = next();
    if (!number.isInteger() || !generation.isInteger() || !obj.isWord("obj") ||
        value_of(number) != id.getObj() || value_of(generation) != id.getGen()) {
      return false;
    }
  }
  return true;
}

void fail_unrecoverable(const std::string& name) {
  throw PdfError(name + ": no pages could be recovered from the damaged file");
}

std::unique_ptr<QPDF> read_with_room_for_numbers(const std::string& name, std::string_view bytes,
                                                 const ScannedFile& scan) {
  const size_t origin = scan.header_at.value_or(0);
  const size_t room = room_for_numbers(bytes.size() - origin, highest_number(scan));
  if (room == 0) return nullptr;
  const size_t startxref = bytes.rfind("startxref");
  if (startxref == std::string_view::npos) return nullptr;
  auto source = std::make_shared<SplicedSource>(name);
  source->append_view(bytes);
  source->append_spaces(room);
  // Past the room, the file's end again, where QPDF looks for it.
  source->append("\n");
  source->append_view(bytes.substr(startxref));
  auto pdf = read_as_sound(source, static_cast<qpdf_offset_t>(origin));
  // Read as it stands, by the file's own sections, whose earlier trailers
  // QPDF does not heed; where they cannot all be read again, the scan
  // looked through the file for /Encrypt.
  if (pdf) {
    switch (read_earlier_revisions(*pdf, source)) {
      case Revisions::kClear: break;
      case Revisions::kEncrypted: throw Failure("File is encrypted.");
      case Revisions::kUnknown:
        if (scan.encrypted) throw Failure("File is encrypted.");
        break;
    }
  }
  return pdf;
}

std::unique_ptr<QPDF> read_recovered(const std::string& name, std::string_view bytes,
                                     ScannedFile scan) {
  // With its trailer gone or unread, an encrypted file's strings and
  // streams cannot be decrypted: writing them out would pass off noise as
  // the document.
  if (scan.encrypted) throw Failure("File is encrypted.");
  const auto catalog = choose_catalog(scan);
  if (!catalog) fail_unrecoverable(name);
  // QPDF counts every offset from the file's header where that does not
  // stand at the very start, as the tool then counts them too. Where the
  // two disagreed, no header would read where the table says, and the file
  // would fail rather than be misread.
  const size_t origin = scan.header_at.value_or(0);
  auto source = std::make_shared<SplicedSource>(name);
  source->append_view(bytes);
  source->append_spaces(room_for_numbers(bytes.size() - origin, highest_number(scan)));
  write_after(*source, scan, *catalog, static_cast<qpdf_offset_t>(origin));
  for (auto& data : scan.decoded) source->hold(std::move(data));
  auto pdf = read_as_sound(source, static_cast<qpdf_offset_t>(origin));
  if (!pdf) fail_unrecoverable(name);
  pdf->setSuppressWarnings(false);
  pdf->warn(qpdf_e_damaged_pdf, "trailer", 0,
            "using object " + catalog->catalog.unparse(' ') + " as the document catalog, " +
                catalog->how);
  return pdf;
}

}  // namespace uprightify
