// Damaged files that QPDF rebuilds or gives up on: the catalog is found as viewers
// find it, and the newest revision converts.
#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "fixtures.h"
#include "render_compare.h"

namespace {

using fixtures::kDrawing;
using fixtures::TempDir;

// A landscape page and a portrait one.
const std::vector<fixtures::PageShape> kPages = {
    {.contents = {kDrawing}}, {.mediabox = "[0 0 595 842]", .contents = {kDrawing}}};

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

std::string stream(const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Where the last cross-reference section begins.
size_t last_xref(const std::string& bytes) {
  return std::stoul(bytes.substr(bytes.rfind("startxref") + 9));
}

// The file cut short just before its last cross-reference section: the
// newest trailer is gone, the objects written with it are not.
std::string cut_short(const std::string& bytes) { return bytes.substr(0, last_xref(bytes)); }

// The file with the data of its last cross-reference stream overwritten.
std::string xref_stream_broken(std::string bytes) {
  const size_t data = bytes.find("stream", last_xref(bytes)) + 7;
  bytes.replace(data, 16, std::string(16, 'A'));
  return bytes;
}

// Appends `value` in `width` bytes, most significant first.
void append_big_endian(std::string& out, size_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    out += static_cast<char>(value >> shift);
}

struct Update {
  std::map<int, std::string> objects;  // written at the top level, by number
  std::string trailer;                 // its trailer's entries besides /Size and /Prev
  // Written in a new object stream, after a cross-reference stream only.
  std::map<int, std::string> compressed;
};

// An object stream holding `objects`, uncompressed, with a comment line
// before each object as QPDF's QDF mode writes them; the first one's
// stands in the header, before /First.
std::string object_stream(const std::map<int, std::string>& objects) {
  std::string header, body;
  int index = 0;
  for (auto& [number, text] : objects) {
    const std::string comment = "%% Object stream: object " + std::to_string(number) + ", index " +
                                std::to_string(index++) + "\n";
    if (index > 1) body += comment;
    header += std::to_string(number) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  header += "\n%% Object stream: object " + std::to_string(objects.begin()->first) + ", index 0\n";
  return "<< /Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
         std::to_string(header.size()) + " /Length " + std::to_string(header.size() + body.size()) +
         " >>\nstream\n" + header + body + "\nendstream";
}

// `bytes`, of a file whose trailer says /Size `size`, updated in place:
// the objects appended, then a cross-reference section for them that
// chains to the one before. After a cross-reference stream it is a stream
// too (uncompressed, with an entry for itself), as after a table a table.
std::string updated(std::string bytes, int size, const Update& update) {
  const size_t prev = last_xref(bytes);
  std::map<int, size_t> offsets;
  for (auto& [number, text] : update.objects) {
    offsets[number] = bytes.size();
    bytes += std::to_string(number) + " 0 obj\n" + text + "\nendobj\n";
  }
  int free = size;
  for (auto* objects : {&update.objects, &update.compressed}) {
    if (!objects->empty()) free = std::max(free, objects->rbegin()->first + 1);
  }
  // The new object stream's objects: (stream, index) for each.
  std::map<int, std::pair<int, int>> places;
  if (!update.compressed.empty()) {
    const int stream = free++;
    offsets[stream] = bytes.size();
    bytes += std::to_string(stream) + " 0 obj\n" + object_stream(update.compressed) + "\nendobj\n";
    int index = 0;
    for (auto& [number, text] : update.compressed) places[number] = {stream, index++};
  }
  const size_t xref = bytes.size();
  if (bytes.compare(prev, 4, "xref") == 0) {
    bytes += "xref\n";
    for (auto& [number, offset] : offsets) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%d 1\n%010zu 00000 n \n", number, offset);
      bytes += entry;
    }
    bytes += "trailer\n<< /Size " + std::to_string(free) + " /Prev " + std::to_string(prev) + " " +
             update.trailer + " >>\n";
  } else {
    offsets[free] = xref;
    std::map<int, std::string> rows;  // by number, as /Index lists them
    for (auto& [number, offset] : offsets) {
      rows[number] = '\1';
      append_big_endian(rows[number], offset, 4);
      append_big_endian(rows[number], 0, 2);
    }
    for (auto& [number, place] : places) {
      rows[number] = '\2';
      append_big_endian(rows[number], place.first, 4);
      append_big_endian(rows[number], place.second, 2);
    }
    std::string index, entries;
    for (auto& [number, row] : rows) {
      index += std::to_string(number) + " 1 ";
      entries += row;
    }
    bytes += std::to_string(free) + " 0 obj\n<< /Type /XRef /W [1 4 2] /Index [" + index +
             "] /Size " + std::to_string(free + 1) + " /Prev " + std::to_string(prev) + " " +
             update.trailer + " /Length " + std::to_string(entries.size()) + " >>\nstream\n" +
             entries + "\nendstream\nendobj\n";
  }
  return bytes + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// A file as saved, and the numbers an update of it needs.
struct Saved {
  std::string bytes;
  int size = 0, catalog = 0, pages = 0;
  std::string kids;  // the page tree's /Kids, without brackets
};

Saved read_saved(const std::string& path) {
  Saved saved{.bytes = fixtures::read_file(path)};
  QPDF pdf;
  pdf.processFile(path.c_str());
  saved.size = static_cast<int>(pdf.getTrailer().getKey("/Size").getIntValue());
  saved.catalog = pdf.getRoot().getObjectID();
  auto tree = pdf.getRoot().getKey("/Pages");
  saved.pages = tree.getObjectID();
  for (auto& kid : tree.getKey("/Kids").aitems()) saved.kids += ref(kid.getObjectID()) + " ";
  return saved;
}

std::unique_ptr<QPDF> read_back(const std::string& path) {
  auto pdf = std::make_unique<QPDF>();
  pdf->processFile(path.c_str());
  return pdf;
}

// Whether QPDF, alone, reads the file as it stands: it neither gives up
// nor has to rebuild it (which QPDF 11 and 12 do each their own way,
// taking another trailer, or none).
bool qpdf_reads_as_it_stands(const std::string& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    pdf.getRoot();
    for (const auto& warning : pdf.getWarnings()) {
      if (warning.getMessageDetail() == "Attempting to reconstruct cross-reference table") {
        return false;
      }
    }
    return true;
  } catch (const QPDFExc&) {
    return false;
  }
}

// A file saved with object streams, then updated in place with a catalog
// that only the update has (/Lang), written at the top level; the update
// is then cut off, or its trailer names no catalog. The catalog last
// written is the newest revision's, which QPDF shows of the whole file:
// the damaged file converts as that revision, not as the older one its
// surviving trailer names.
TEST(Recovery, NewestCatalogOfAnUpdatedFileConverts) {
  TempDir dir;
  fixtures::build_pdf(dir.file("saved.pdf"), kPages, {.object_streams = true});
  const Saved file = read_saved(dir.file("saved.pdf"));
  const int n = file.size, metadata = n + 9;
  // Metadata as large as editors write with each save puts the older
  // revision's startxref beyond where readers look for it at the end of
  // the file: cut short, the file has no intact revision left.
  auto catalog = [&](int pages) {
    return "<< /Type /Catalog /Pages " + ref(pages) + " /Metadata " + ref(metadata) +
           " /Lang (newest) >>";
  };
  const std::string xmp = stream("<?xpacket begin?>" + std::string(2048, ' ') + "<?xpacket end?>");
  const auto no_damage = [](const std::string& bytes) { return bytes; };
  struct Case {
    const char* name;
    Update update;
    std::function<std::string(const std::string&)> damage;
    size_t pages;
  } cases[] = {
      // The page tree is in an object stream: the catalog is one only once
      // the stream's objects are read.
      {"catalog under a new number, cut short",
       {{{n, catalog(file.pages)}}, "/Root " + ref(n)},
       cut_short,
       2},
      {"catalog under its old number, cut short",
       {{{file.catalog, catalog(file.pages)}}, "/Root " + ref(file.catalog)},
       cut_short,
       2},
      {"catalog and page tree under new numbers with a page added, cut short",
       {{{n, catalog(n + 1)},
         {n + 1, "<< /Type /Pages /Kids [" + file.kids + ref(n + 2) + "] /Count 3 >>"},
         {n + 2, "<< /Type /Page /Parent " + ref(n + 1) + " /MediaBox [0 0 842 595] /Contents " +
                     ref(n + 3) + " >>"},
         {n + 3, stream(kDrawing)}},
        "/Root " + ref(n)},
       cut_short,
       3},
      // The trailers that survive name the older catalog.
      {"catalog under a new number, the update's trailer naming none",
       {{{n, catalog(file.pages)}}, ""},
       no_damage,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update update = c.update;
    update.objects[metadata] = xmp;
    const std::string whole = updated(file.bytes, file.size, update);
    fixtures::write_file(dir.file("whole.pdf"), whole);
    if (!update.trailer.empty()) {
      ASSERT_EQ(read_back(dir.file("whole.pdf"))->getRoot().getKey("/Lang").getUTF8Value(),
                "newest");
    }
    fixtures::write_file(dir.file("damaged.pdf"), c.damage(whole));
    ASSERT_FALSE(qpdf_reads_as_it_stands(dir.file("damaged.pdf")));
    auto run = fixtures::run_tool({dir.file("damaged.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 0) << run.out;
    if (run.status != 0) continue;

    auto out = read_back(dir.file("out.pdf"));
    EXPECT_EQ(out->getRoot().getKey("/Lang").getUTF8Value(), "newest");
    auto pages = QPDFPageDocumentHelper(*out).getAllPages();
    EXPECT_EQ(pages.size(), c.pages);
    for (auto& page : pages) EXPECT_EQ(fixtures::box_text(page), "[ 0 0 595 842 ]");
    EXPECT_EQ(fixtures::page_content(pages[0]).rfind(fixtures::turn_prefix(595), 0), 0u);
  }
}

// The catalog written at the top level of a file with object streams,
// where its page tree stays in a stream.
void write_with_plain_catalog(const std::string& from, const std::string& to) {
  QPDF pdf;
  pdf.processFile(from.c_str());
  // A new object is in no stream, which the writer keeps; the old catalog,
  // no longer reached, is dropped.
  pdf.getTrailer().replaceKey("/Root", pdf.makeIndirectObject(pdf.getRoot().shallowCopy()));
  QPDFWriter writer(pdf, to.c_str());
  writer.setStaticID(true);
  writer.setObjectStreamMode(qpdf_o_preserve);
  writer.write();
}

// Damaged files that a viewer shows and QPDF cannot read as they stand convert like the
// file before the damage.
TEST(Recovery, DamagedFilesViewersShowConvert) {
  TempDir dir;
  fixtures::build_pdf(dir.file("streams.pdf"), kPages, {.object_streams = true});
  write_with_plain_catalog(dir.file("streams.pdf"), dir.file("plain-catalog.pdf"));
  const std::string plain = fixtures::read_file(dir.file("plain-catalog.pdf"));
  ASSERT_EQ(plain.find("/ObjStm"), plain.rfind("/ObjStm"));  // one stream, the catalog outside

  // A catalog without /Type, which only the trailer that names it tells.
  const std::string untyped = fixtures::raw_pdf({
      "<< /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 5 0 R >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R >>",
      stream(kDrawing),
  });
  struct Case {
    const char* name;
    std::string before, damaged;
    std::string viewer;    // a command that shows it
    std::string producer;  // the document information's, afterwards
  } cases[] = {
      {"plain catalog, page tree in an object stream, cross-reference stream broken", plain,
       xref_stream_broken(plain), "mutool draw -o /dev/null", ""},
      {"last trailer names no catalog, an earlier one names it", untyped,
       updated(untyped, 6, {{{6, "<< /Producer (update) >>"}}, "/Info 6 0 R"}), "pdftoppm",
       "update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("before.pdf"), c.before);
    fixtures::write_file(dir.file("damaged.pdf"), c.damaged);
    ASSERT_EQ(fixtures::run_shell(c.viewer + " " + dir.file("damaged.pdf") + " >/dev/null").status,
              0);
    ASSERT_FALSE(qpdf_reads_as_it_stands(dir.file("damaged.pdf")));
    auto run = fixtures::run_tool({dir.file("damaged.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 0) << run.out;
    if (run.status != 0) continue;
    // The newest trailer's document information, kept by reference.
    auto out = read_back(dir.file("out.pdf"));
    auto info = out->getTrailer().getKey("/Info");
    EXPECT_EQ(info.isDictionary() ? info.getKey("/Producer").getUTF8Value() : "", c.producer);
    for (const std::string renderer : {"pdftoppm", "mutool"}) {
      SCOPED_TRACE(renderer);
      EXPECT_TRUE(render::all_pages_match(render::compare_documents(
          dir.file("before.pdf"), dir.file("out.pdf"), render::kLongSide, renderer)));
    }
  }
}

// A file saved as QPDF's QDF mode writes it, with object streams: their
// objects stand between comment lines.
void write_qdf(const std::string& from, const std::string& to) {
  QPDF pdf;
  pdf.processFile(from.c_str());
  QPDFWriter writer(pdf, to.c_str());
  writer.setStaticID(true);
  writer.setQDFMode(true);
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
}

// The drawing with its band green instead of red: the newer copy shows.
const std::string kNewerDrawing = "0 0.6 0 rg" + kDrawing.substr(kDrawing.find(" 0 555"));

// What a linearizer writes on its first pass: a first-page cross-reference
// table whose entries all say offset 0, the one the last startxref names,
// with a trailer that names the catalog and a /Prev of 0; then the objects,
// and the main table, whose trailer names no catalog. Object 3 is the
// catalog, `objects` the others by number.
std::string linearizer_first_pass(const std::string& catalog,
                                  const std::map<int, std::string>& objects) {
  std::map<int, std::string> all = objects;
  all[3] = catalog;
  const std::string size = std::to_string(all.rbegin()->first + 1);
  std::string bytes = "%PDF-1.7\n";
  const size_t first_page = bytes.size();
  bytes += "xref\n0 " + size + "\n0000000000 65535 f \n";
  for (size_t i = 0; i < all.size(); ++i) bytes += "0000000000 00000 n \n";
  bytes += "trailer\n<< /Size " + size + " /Root 3 0 R /Prev 0 >>\nstartxref\n0\n%%EOF\n";
  std::string table = "xref\n0 " + size + "\n0000000000 65535 f \n";
  for (auto& [number, text] : all) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", bytes.size());
    table += entry;
    bytes += std::to_string(number) + " 0 obj\n" + text + "\nendobj\n";
  }
  return bytes + table + "trailer\n<< /Size " + size + " >>\nstartxref\n" +
         std::to_string(first_page) + "\n%%EOF\n";
}

// A one-page file written by hand, its content stream's /Length and every
// offset after it off by the same: the writer counted the stream as longer
// than it is. Its page tree's /Count says 9.
std::string hand_written_with_wrong_length() {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Lang (by hand) >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 9 >>",
      "<< /Length " + std::to_string(kDrawing.size() + 20) + " >>\nstream\n" + kDrawing +
          "\nendstream",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 3 0 R >>"};
  std::string bytes = "%PDF-1.4\n", table;
  size_t counted = bytes.size();
  for (size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", counted);
    table += entry;
    const std::string object = std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    bytes += object;
    counted += object.size() + (i == 2 ? 20 : 0);
  }
  return bytes + "xref\n0 5\n0000000000 65535 f \n" + table +
         "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(counted) + "\n%%EOF\n";
}

// Files that poppler opens and QPDF alone does not, or the tool used to
// refuse, convert as the file viewers show: with the catalog the newest
// trailer or the newest object names, and the newer copy of each object an
// update rewrote.
TEST(Recovery, FilesOtherReadersOpenConvert) {
  TempDir dir;
  // Catalog and page tree in an object stream, objects between comment
  // lines; updated once with a newer catalog in a second object stream and
  // a newer landscape page, drawing anew, at the top level; and junk after
  // the last startxref, too much for QPDF to find it.
  fixtures::build_pdf(dir.file("built.pdf"), kPages);
  write_qdf(dir.file("built.pdf"), dir.file("qdf.pdf"));
  const Saved qdf = read_saved(dir.file("qdf.pdf"));
  const int page = std::stoi(qdf.kids), drawing = qdf.size;
  const std::string updated_qdf =
      updated(qdf.bytes, qdf.size,
              {.objects = {{page, "<< /Type /Page /Parent " + ref(qdf.pages) +
                                      " /MediaBox [0 0 842 595] /Contents " + ref(drawing) + " >>"},
                           {drawing, stream(kNewerDrawing)}},
               .trailer = "/Root " + ref(qdf.catalog),
               .compressed = {{qdf.catalog, "<< /Type /Catalog /Pages " + ref(qdf.pages) +
                                                " /Lang (newest) >>"}}});

  const std::map<int, std::string> first_pass_objects = {
      {1, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 5 0 R >>"},
      {2, "<< /Type /Pages /Kids [1 0 R 4 0 R] /Count 2 >>"},
      {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R >>"},
      {5, stream(kDrawing)}};
  // The same pages, sound.
  auto sound = [](const std::string& catalog, const std::string& count, const std::string& tail) {
    return fixtures::raw_pdf(
        {catalog, "<< /Type /Pages /Kids [3 0 R" + tail + "] /Count " + count + " >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 4 0 R >>",
         stream(kDrawing),
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>"});
  };
  struct Case {
    const char* name;
    std::string before, damaged;
    std::string lang;  // the catalog's, afterwards
  } cases[] = {
      {"object streams with comment lines, updated, junk after the end", updated_qdf,
       updated_qdf + fixtures::noise(2048), "newest"},
      {"a linearizer's first pass", sound("<< /Type /Catalog /Pages 2 0 R >>", "2", " 5 0 R"),
       linearizer_first_pass("<< /Type /Catalog /Pages 2 0 R /Lang (first pass) >>",
                             first_pass_objects),
       "first pass"},
      {"a stream's /Length wrong, /Count 9 over one page",
       sound("<< /Type /Catalog /Pages 2 0 R >>", "1", ""), hand_written_with_wrong_length(),
       "by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("before.pdf"), c.before);
    fixtures::write_file(dir.file("damaged.pdf"), c.damaged);
    ASSERT_EQ(fixtures::run_shell("pdftoppm " + dir.file("damaged.pdf") + " >/dev/null").status, 0);
    auto run = fixtures::run_tool({dir.file("damaged.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 0) << run.out;
    if (run.status != 0) continue;
    EXPECT_EQ(read_back(dir.file("out.pdf"))->getRoot().getKey("/Lang").getUTF8Value(), c.lang);
    for (const std::string renderer : {"pdftoppm", "mutool"}) {
      SCOPED_TRACE(renderer);
      EXPECT_TRUE(render::all_pages_match(render::compare_documents(
          dir.file("before.pdf"), dir.file("out.pdf"), render::kLongSide, renderer)));
    }
  }
}

// Only encryption keeps a damaged file from recovery: a trailer's
// /Encrypt, or, with every trailer gone, the security handler's
// dictionary. The word elsewhere, in an entry's name or in text, does not.
TEST(Recovery, OnlyEncryptionRefusesADamagedFile) {
  TempDir dir;
  auto mention_encrypt = [](QPDF& pdf) {
    auto metadata = pdf.newStream("<x:note>/Encrypt</x:note>");
    metadata.replaceDict(QPDFObjectHandle::parse("<< /Type /Metadata /Subtype /XML >>"));
    pdf.getRoot().replaceKey("/Metadata", metadata);
    pdf.getRoot().replaceKey("/PieceInfo",
                             QPDFObjectHandle::parse("<< /Tool << /EncryptMetadata false >> >>"));
  };
  fixtures::build_pdf(dir.file("mentions.pdf"), kPages, {.extend = mention_encrypt});
  fixtures::build_pdf(dir.file("encrypted.pdf"), kPages, {.encrypt = true, .object_streams = true});
  fixtures::build_pdf(dir.file("encrypted-table.pdf"), kPages, {.encrypt = true});
  const std::string table = fixtures::read_file(dir.file("encrypted-table.pdf"));
  const std::string mentions = fixtures::read_file(dir.file("mentions.pdf"));
  ASSERT_NE(mentions.find("/Encrypt<"), std::string::npos);  // the metadata, as written
  ASSERT_NE(mentions.find("/EncryptMetadata"), std::string::npos);
  struct Case {
    const char* name;
    std::string damaged;
    int status;
    std::string out;
  } cases[] = {
      {"/Encrypt in metadata, /EncryptMetadata in an entry, trailer cut off",
       mentions.substr(0, mentions.rfind("trailer")), 0, ""},
      {"encrypted, cross-reference stream broken",
       xref_stream_broken(fixtures::read_file(dir.file("encrypted.pdf"))), 1,
       "Failed:\nFailure(\"File is encrypted.\")\n\n"},
      {"encrypted, trailer cut off", table.substr(0, table.rfind("trailer")), 1,
       "Failed:\nFailure(\"File is encrypted.\")\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("damaged.pdf"), c.damaged);
    auto run = fixtures::run_tool({dir.file("damaged.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out, c.out);
    if (run.status != 0) continue;
    auto out = read_back(dir.file("out.pdf"));
    EXPECT_EQ(QPDFPageDocumentHelper(*out).getAllPages().size(), kPages.size());
  }
}

// An encrypted file (AES-256, empty user password) to which an update was
// appended whose trailer has no /Encrypt is sound, and QPDF, heeding the
// newest trailer alone, would read the earlier revision's strings and
// streams as they are: ciphertext passed off as the document. So is a
// hybrid file whose only /Encrypt is in the dictionary of the
// cross-reference stream its /XRefStm names. Each is refused.
TEST(Recovery, EncryptionInAnyRevisionRefusesAFileReadAsItStands) {
  TempDir dir;
  fixtures::build_pdf(dir.file("table.pdf"), kPages, {.encrypt = true});
  fixtures::build_pdf(dir.file("streams.pdf"), kPages, {.encrypt = true, .object_streams = true});
  const Saved table = read_saved(dir.file("table.pdf"));
  const Saved streams = read_saved(dir.file("streams.pdf"));
  auto without_encrypt = [&](const Saved& saved) {
    return Update{.objects = {{saved.size, "<< /Producer (update) >>"}},
                  .trailer = "/Root " + ref(saved.catalog)};
  };
  // The table's trailer with its /Encrypt blanked out, and an update of a
  // cross-reference stream that says it, named by /XRefStm, and a table.
  auto hybrid = [&] {
    std::string bytes = table.bytes;
    const size_t trailer = bytes.rfind("trailer"), key = bytes.find("/Encrypt", trailer);
    const size_t end = bytes.find('R', key) + 1;
    const std::string encrypt = bytes.substr(key, end - key);
    bytes.replace(key, end - key, std::string(end - key, ' '));
    const size_t prev = last_xref(bytes), stream_at = bytes.size();
    std::string row = "\1";
    append_big_endian(row, stream_at, 4);
    append_big_endian(row, 0, 2);
    const std::string number = std::to_string(table.size), size = std::to_string(table.size + 1);
    bytes += number + " 0 obj\n<< /Type /XRef /W [1 4 2] /Index [" + number + " 1] /Size " + size +
             " " + encrypt + " /Length 7 >>\nstream\n" + row + "\nendstream\nendobj\n";
    const size_t xref = bytes.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", stream_at);
    return bytes + "xref\n" + number + " 1\n" + entry + "trailer\n<< /Size " + size + " /Prev " +
           std::to_string(prev) + " /XRefStm " + std::to_string(stream_at) + " /Root " +
           ref(table.catalog) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  };
  // Two ways to hide revision 1's trailer from a reader of its own that
  // QPDF reads past: a comment before it that reads as a trailer without
  // /Encrypt, and the update's /Prev held by reference.
  auto behind_a_comment = [&] {
    std::string bytes = table.bytes;
    bytes.insert(bytes.rfind("trailer"), "%trailer << /Size 3 /Root 1 0 R >>\n");
    return updated(bytes, table.size, without_encrypt(table));
  };
  auto prev_by_reference = [&] {
    const std::string prev = std::to_string(last_xref(table.bytes));
    Update update = without_encrypt(table);
    update.objects[table.size + 1] = prev;
    std::string bytes = updated(table.bytes, table.size, update);
    const std::string direct = "/Prev " + prev + " ";
    return bytes.replace(bytes.rfind(direct), direct.size(),
                         "/Prev " + std::to_string(table.size + 1) + " 0 R ");
  };
  const struct {
    const char* name;
    std::string bytes;
    bool read_as_it_stands = true;  // by QPDF alone, 11 and 12
  } cases[] = {
      {"a table's update", updated(table.bytes, table.size, without_encrypt(table))},
      {"a table's two updates",
       updated(updated(table.bytes, table.size, without_encrypt(table)), table.size + 1,
               {.objects = {{table.size + 1, "<< /Producer (second update) >>"}},
                .trailer = "/Root " + ref(table.catalog)})},
      {"a table's update, its trailer behind one in a comment", behind_a_comment()},
      {"a table's update, /Prev by reference", prev_by_reference()},
      // QPDF 12 takes this one for damaged, as the catalog it checks for
      // is in an object stream it does not decrypt: the tool's own reading
      // refuses it the same.
      {"a cross-reference stream's update",
       updated(streams.bytes, streams.size, without_encrypt(streams)), false},
      {"a hybrid file", hybrid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("updated.pdf"), c.bytes);
    if (c.read_as_it_stands) {
      ASSERT_TRUE(qpdf_reads_as_it_stands(dir.file("updated.pdf")));
    }
    auto run = fixtures::run_tool({dir.file("updated.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out, "Failed:\nFailure(\"File is encrypted.\")\n\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pdf")));
  }
}

// How a table may misplace a page's drawing.
enum class Misplaced {
  kAtTheCatalog,      // listed at the catalog's offset
  kAnotherGeneration  // listed where it stands, as generation 1
};

// A one-page file, its objects numbered from `first` (catalog, page tree,
// page, drawing), whose table lists its drawing as `how` says.
std::string drawing_misplaced(const std::string& mediabox, int first, Misplaced how) {
  const auto id = [&](int i) { return std::to_string(first + i); };
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages " + id(1) + " 0 R >>",
      "<< /Type /Pages /Kids [" + id(2) + " 0 R] /Count 1 >>",
      "<< /Type /Page /Parent " + id(1) + " 0 R /MediaBox " + mediabox + " /Contents " + id(3) +
          (how == Misplaced::kAnotherGeneration ? " 1 R >>" : " 0 R >>"),
      stream(kDrawing)};
  std::string bytes = "%PDF-1.4\n", table = "xref\n0 1\n0000000000 65535 f \n" + id(0) + " 4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(bytes.size());
    bytes += id(static_cast<int>(i)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  if (how == Misplaced::kAtTheCatalog) offsets[3] = offsets[0];
  for (size_t i = 0; i < offsets.size(); ++i) {
    char entry[32];
    const int generation = i == 3 && how == Misplaced::kAnotherGeneration ? 1 : 0;
    std::snprintf(entry, sizeof entry, "%010zu %05d n \n", offsets[i], generation);
    table += entry;
  }
  const size_t xref = bytes.size();
  return bytes + table + "trailer\n<< /Size " + id(4) + " /Root " + id(0) +
         " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// QPDF, finding another object's header where its table lists one, or the
// object under another generation, would rebuild the table its own way;
// the tool sees first that an object is not where the table says, and
// reads the file by its own rules, as it says on standard error. So too
// where nothing turns (such a file is no file to copy as it stands), and
// where the objects are numbered far beyond the file's size.
TEST(Recovery, AnObjectNotWhereTheTableSaysIsRecovered) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    // Where it is listed under another generation, the drawing is gone:
    // an object number stands for its own generation alone.
    bool drawn = true;
  } cases[] = {
      {"portrait, drawing listed at the catalog",
       drawing_misplaced("[0 0 595 842]", 1, Misplaced::kAtTheCatalog)},
      {"landscape, drawing listed at the catalog",
       drawing_misplaced("[0 0 842 595]", 1, Misplaced::kAtTheCatalog)},
      {"landscape, drawing listed as generation 1",
       drawing_misplaced("[0 0 842 595]", 1, Misplaced::kAnotherGeneration), false},
      {"landscape, numbered from 9001, drawing listed at the catalog",
       drawing_misplaced("[0 0 842 595]", 9001, Misplaced::kAtTheCatalog)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("in.pdf"), c.bytes);
    auto run = fixtures::run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.err.find(" 0 as the document catalog"), std::string::npos) << run.err;
    EXPECT_EQ(fixtures::unsound_output(dir.file("in.pdf"), dir.file("out.pdf"), 1), "");
    auto out = read_back(dir.file("out.pdf"));
    auto page = QPDFPageDocumentHelper(*out).getAllPages().at(0);
    EXPECT_EQ(fixtures::box_text(page), "[ 0 0 595 842 ]");
    EXPECT_EQ(fixtures::page_content(page).find(kDrawing) != std::string::npos, c.drawn);
  }
}

// A sound file whose objects are numbered from 9001, far beyond a third of
// its size, as some writers number them. QPDF 12 takes such a number for
// no object's, QPDF 11 reads it; read as it stands with either, a file
// with nothing to turn comes out as it went in, and a landscape page turns.
std::string numbered_from_9001(const std::string& mediabox) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 9002 0 R >>", "<< /Type /Pages /Kids [9003 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 9002 0 R /MediaBox " + mediabox + " >>"};
  std::string bytes = "%PDF-1.4\n", table = "xref\n0 1\n0000000000 65535 f \n9001 3\n";
  for (size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", bytes.size());
    table += entry;
    bytes += std::to_string(9001 + i) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = bytes.size();
  return bytes + table + "trailer\n<< /Size 9004 /Root 9001 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

TEST(Recovery, ObjectNumbersFarBeyondTheFileSizeReadAsTheyStand) {
  TempDir dir;
  const std::string portrait = numbered_from_9001("[0 0 595 842]");
  fixtures::write_file(dir.file("portrait.pdf"), portrait);
  auto run = fixtures::run_tool({dir.file("portrait.pdf"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(fixtures::read_file(dir.file("out.pdf")) == portrait);

  fixtures::write_file(dir.file("landscape.pdf"), numbered_from_9001("[0 0 842 595]"));
  run = fixtures::run_tool({dir.file("landscape.pdf"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, "");  // nothing rebuilt
  auto out = read_back(dir.file("out.pdf"));
  EXPECT_EQ(fixtures::box_text(QPDFPageDocumentHelper(*out).getAllPages().at(0)),
            "[ 0 0 595 842 ]");
}

}  // namespace
