// Damaged files with no cross-reference section and no startxref, which
// the tool must read object by object from the bytes: what it finds is
// the document's own, encryption anywhere a trailer states it is refused,
// and the shapes that once held it for minutes end as they should. Every
// file that converts comes out sound, with the pages poppler reads in it.
#include <optional>

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "damaged_shapes.h"
#include "fixtures.h"

namespace {

using damaged::EncryptAt;
using fixtures::TempDir;

const std::string kEncrypted = "Failed:\nFailure(\"File is encrypted.\")\n\n";

struct Case {
  const char* name;
  std::string bytes;
  // The media box every page has afterwards; "" where the run must fail.
  std::string box;
  std::string failure = "";  // all it prints when it fails, where that is known
  // The input's page count, where poppler reads none: it finds no object
  // without a trailer, nor one under generation 65534.
  std::optional<int> pages = std::nullopt;
  std::string drawing = "";  // what every page's content holds afterwards, where given
};

// Converts `bytes` in a folder of its own.
fixtures::Run convert(const TempDir& dir, const std::string& bytes) {
  fixtures::write_file(dir.file("in.pdf"), bytes);
  return fixtures::run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
}

// Fails with "Failed:" (or exactly `failure`, where given) and leaves no
// output; or exits 0 with a sound output of `box`-sized pages.
void expect_outcome(const TempDir& dir, const fixtures::Run& run, const Case& c) {
  if (c.box.empty()) {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    if (c.failure.empty()) {
      EXPECT_EQ(run.out.rfind("Failed:\n", 0), 0u) << run.out;
    } else {
      EXPECT_EQ(run.out, c.failure);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
    return;
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(fixtures::unsound_output(dir.file("in.pdf"), dir.file("out.pdf"), c.pages), "");
  QPDF out;
  out.processFile(dir.file("out.pdf").c_str());
  for (auto& page : QPDFPageDocumentHelper(out).getAllPages()) {
    EXPECT_EQ(fixtures::box_text(page), c.box);
    EXPECT_NE(fixtures::page_content(page).find(c.drawing), std::string::npos);
  }
}

void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    expect_outcome(dir, convert(dir, c.bytes), c);
  }
}

// Reading a file that has no trailer to go by must never put in the
// document objects that are not in the file, under whatever number: a
// trailer naming an object that is nowhere names nothing. An object number
// stands for one object, the last written under it, whatever its
// generation: a catalog `1 65534` that a page tree `1 65533` follows is
// gone, as poppler and MuPDF read such a file too, and the run fails.
TEST(Damaged, OnlyTheFilesOwnObjectsAreRead) {
  const std::string unrecoverable = ": no pages could be recovered from the damaged file\")\n\n";
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"trailer names 1 65534 R, which is nowhere; no catalog",
            damaged::root_beyond_every_object()},
           {"catalog 1 65534, page tree 1 65533, named by the trailer",
            damaged::catalog_at_generation_65534(true)},
           {"catalog 1 65534, page tree 1 65533, no trailer",
            damaged::catalog_at_generation_65534(false)},
           {"catalog 1 65534, page tree 1 65533, cut by a sound file; a page under neither",
            damaged::catalog_at_generation_65534_cut_by_a_sound_file()},
       }) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto run = convert(dir, bytes);
    expect_outcome(
        dir, run,
        {name, bytes, "", "Failed:\nPdf.PDFError(\"" + dir.file("in.pdf") + unrecoverable});
  }
  // A trailer naming the catalog's number under another generation names
  // nothing: the catalog last written is taken.
  expect_outcomes({{"trailer names 1 5 R, the catalog is 1 0",
                    damaged::without_xref(damaged::one_page(), "<< /Root 1 5 R >>"),
                    "[ 0 0 595 842 ]", "", 1}});
}

// With its cross-reference section gone, an encrypted file's trailer is
// the one place that says how to decrypt it; however that trailer is
// written, the file is refused rather than written out as noise. The same
// files unencrypted, their trailers as odd but naming no /Encrypt, convert:
// neither the trailer's shape nor the word in text refuses a file.
TEST(Damaged, EncryptionStatedInAnyTrailerIsRefused) {
  const std::pair<const char*, EncryptAt> shapes[] = {
      {"/Info with /Title (trailer) before /Encrypt", EncryptAt::kAfterInfoTitledTrailer},
      {"a stray ] before /Encrypt", EncryptAt::kAfterStrayBracket},
      {"70 KB of entries before /Encrypt", EncryptAt::kAfter70KB},
      {"/Encrypt by reference", EncryptAt::kByReference},
  };
  std::vector<Case> cases;
  for (auto [name, where] : shapes) {
    cases.push_back({name, damaged::trailer_with_encrypt(where), "", kEncrypted});
  }
  for (auto [name, where] : shapes) {
    cases.push_back({name, damaged::trailer_with_encrypt(where, false), "[ 0 0 595 842 ]"});
  }
  // Inside a stream, a trailer is the stream's data, not the file's.
  cases.push_back({"no trailer; metadata text that reads as an encrypted file's trailer",
                   damaged::trailer_text_in_metadata(), "[ 0 0 595 842 ]", "", 1});
  expect_outcomes(cases);
}

// Small files that once held the tool for minutes: each ends as any file
// of its kind does. How long that takes is the benchmark's to show.
TEST(Damaged, ShapesThatOnceTookMinutesEndAsTheyShould) {
  expect_outcomes({
      {"one object header, then 50,000 words /XRef", damaged::xref_words(50000), ""},
      {"30,000 lines trailer<<>>s", damaged::empty_trailers(30000), ""},
      {"20,000 trailers, each a number and an open string",
       [] {
         std::string bytes = "%PDF-1.7\n";
         for (int i = 0; i < 20000; ++i) bytes += "trailer 1 (\n";
         return bytes;
       }(),
       ""},
      {"1,000 objects all at offset 0 of a deflated megabyte of spaces",
       damaged::objects_at_offset_zero(1000, 1 << 20), "[ 0 0 595 842 ]"},
  });
}

// Between the objects read whole, /Encrypt is found however a damaged
// trailer is written, its name escaped, the trailer cut short in an open
// string, or saying nothing else the recovery keeps; a cross-reference
// stream's dictionary speaks for the file as a trailer does, also where
// the security handler's dictionary is gone; and a stream without
// `endstream` ends at the next object, whose dictionary may be a security
// handler's.
TEST(Damaged, EncryptionBetweenObjectsIsFound) {
  const std::string zeros(64, '0');
  const damaged::Object handler = {
      "8 0", "<< /Filter /Standard /V 1 /R 2 /O <" + zeros + "> /U <" + zeros + "> /P -4 >>"};
  const damaged::Object xref_stream = {
      "5 0", damaged::stream(std::string(24, '\0'),
                             "/Type /XRef /Size 6 /W [1 2 1] /Root 1 0 R /Encrypt 8 0 R")};
  expect_outcomes({
      {"a trailer of /Size and /Encrypt alone, its handler gone",
       damaged::without_xref(damaged::one_page(), "<< /Size 9 /Encrypt 8 0 R >>"), "", kEncrypted},
      {"/Encrypt in a cross-reference stream alone, its handler gone, startxref leading nowhere",
       damaged::without_xref(damaged::one_page({xref_stream})) + "startxref\n99999\n%%EOF\n", "",
       kEncrypted},
      {"/Encr#79pt in a trailer cut short by an open string",
       damaged::without_xref(damaged::one_page({handler})) +
           "trailer << /Root 1 0 R /Encr#79pt 8 0 R (unclosed\n",
       "", kEncrypted},
      {"/Encr#79pt in a trailer cut short by an open string, its handler gone",
       damaged::without_xref(damaged::one_page()) +
           "trailer << /Root 1 0 R /Encr#79pt 8 0 R (unclosed\n",
       "", kEncrypted},
      {"a stream with neither its length nor endstream that takes in the trailer",
       damaged::without_xref(damaged::one_page()) +
           "8 0 obj << /Length 5 >> stream\nabc\ntrailer << /Root 1 0 R /Encrypt " +
           handler.second + " >>\n",
       "", kEncrypted},
      {"a stream with no endstream before the handler and its trailer",
       damaged::without_xref(
           damaged::one_page({{"6 0", "<< /Length 100 >>\nstream\nabcdef\nendstrea"}, handler}),
           "<< /Root 1 0 R /Encrypt 8 0 R >>"),
       "", kEncrypted},
  });
}

// A stream whose /Length misses its `endstream` is written out again with
// the length found, its data read where it stands: QPDF reads it as a
// sound stream, however many there are, and a page drawn by one keeps its
// drawing. A document information that is no
// dictionary does not reach the output's trailer.
TEST(Damaged, StreamLengthsAndInformationComeOutSound) {
  std::vector<damaged::Object> far = {
      {"4 0", "<< /Length 99999999999 >>\nstream\n1 0 0 rg 0 0 842 595 re f\nendstream"}};
  for (int i = 0; i < 200; ++i) {
    far.push_back(
        {std::to_string(10 + i) + " 0", "<< /Length 99999999999 >>\nstream\nxx\nendstream"});
  }
  auto pages = damaged::one_page();
  pages.pop_back();  // its drawing, written above with a length that leads nowhere
  pages.insert(pages.end(), far.begin(), far.end());
  auto before_last_drawing = damaged::one_page();
  before_last_drawing.pop_back();
  auto broken_first = damaged::one_page();
  broken_first.insert(broken_first.begin() + 1, {"6 0", "<< /Length 100 >>\nstream\nabcdef"});
  expect_outcomes({
      {"a stream with neither its length nor endstream before the page's objects",
       damaged::without_xref(broken_first, "<< /Root 1 0 R >>"), "[ 0 0 595 842 ]"},
      {"201 streams whose /Length leads past the end",
       damaged::without_xref(pages, "<< /Root 1 0 R >>"), "[ 0 0 595 842 ]"},
      {"/Info 42", damaged::without_xref(damaged::one_page(), "<< /Root 1 0 R /Info 42 >>"),
       "[ 0 0 595 842 ]"},
      // The file ends with the drawing: no `endstream` or `endobj` after it
      // for QPDF to find.
      {"the last object a page's drawing with /Length 9999 and no endstream",
       damaged::without_xref(before_last_drawing) + "4 0 obj\n<< /Length 9999 >>\nstream\n" +
           fixtures::kDrawing + "\n",
       "[ 0 0 595 842 ]", "", 1, fixtures::kDrawing},
  });
}

// Object headers as PDF allows them are found, and one no reader can
// number is passed by.
TEST(Damaged, ObjectHeadersAreReadAsPdfWritesThem) {
  const std::string nul = damaged::page_header_with_nul_bytes();
  expect_outcomes({
      // NUL is white space in PDF: the page the tree needs is found.
      {"NUL bytes in the page's header", nul, "[ 0 0 595 842 ]"},
      // Bytes before the header: QPDF counts offsets from the header, and
      // so does the table the tool writes.
      {"a line of junk before the header", "junk before the header\n" + nul, "[ 0 0 595 842 ]"},
      // 2147483648 is beyond every object number PDF allows, and beyond the
      // 32-bit integers QPDF holds object numbers in: it is no object's,
      // whichever QPDF reads the file, and the rest converts.
      {"object 2147483648", damaged::object_numbered_2147483648(), "[ 0 0 595 842 ]"},
  });
}

}  // namespace
