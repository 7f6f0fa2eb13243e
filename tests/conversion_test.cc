// What the tool does to the pages of a document, checked by reading the
// output back with QPDF.
#include <gtest/gtest.h>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cstdio>

#include "fixtures.h"

namespace {

using fixtures::PageShape;
using fixtures::run_tool;
using fixtures::TempDir;

const std::string kTurn595 = fixtures::turn_prefix(595);

// Converts pages built from `shapes` and returns the output, read back.
std::unique_ptr<QPDF> convert(const TempDir& dir, const std::vector<PageShape>& shapes,
                              const fixtures::Options& options = {}) {
  fixtures::build_pdf(dir.file("in.pdf"), shapes, options);
  auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  auto pdf = std::make_unique<QPDF>();
  pdf->processFile(dir.file("out.pdf").c_str());
  return pdf;
}

TEST(Conversion, PagesByShape) {
  struct Case {
    const char* name;
    PageShape page;
    std::string tree_extra;
    std::string box;      // the page's own /MediaBox afterwards
    std::string content;  // the page's content afterwards
  } cases[] = {
      {"landscape", {}, "", "[ 0 0 595 842 ]", kTurn595 + "0 0 m 100 100 l S\nQ\n"},
      {"portrait", {.mediabox = "[0 0 595 842]"}, "", "[ 0 0 595 842 ]", "0 0 m 100 100 l S"},
      {"square", {.mediabox = "[0 0 600 600]"}, "", "[ 0 0 600 600 ]", "0 0 m 100 100 l S"},
      {"offset keeps its size",
       {.mediabox = "[10 20 852 615]"},
       "",
       "[ 0 10 595 852 ]",
       fixtures::turn_prefix(615) + "0 0 m 100 100 l S\nQ\n"},
      {"corners swapped",
       {.mediabox = "[842 595 0 0]"},
       "",
       "[ 842 595 0 0 ]",
       "0 0 m 100 100 l S"},
      {"written upside down, shown upright",
       {.mediabox = "[0 792 612 0]"},
       "",
       "[ 0 792 612 0 ]",
       "0 0 m 100 100 l S"},
      {"inherited box",
       {.mediabox = ""},
       "/MediaBox [0 0 842 595]",
       "[ 0 0 595 842 ]",
       kTurn595 + "0 0 m 100 100 l S\nQ\n"},
      {"real numbers",
       {.mediabox = "[0 0 841.89 595.276]"},
       "",
       "[ 0 0 595.276 841.89 ]",
       fixtures::turn_prefix(595.276) + "0 0 m 100 100 l S\nQ\n"},
      {"three streams",
       {.contents = {"1 w", "0 0 m", "9 9 l S"}},
       "",
       "[ 0 0 595 842 ]",
       kTurn595 + "1 w\n0 0 m\n9 9 l S\nQ\n"},
      {"no content", {.contents = {}}, "", "[ 0 0 595 842 ]", kTurn595 + "\nQ\n"},
      {"empty streams",
       {.contents = {"", "0 0 m", ""}},
       "",
       "[ 0 0 595 842 ]",
       kTurn595 + "\n0 0 m\n\nQ\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto pdf = convert(dir, {c.page}, {.tree_extra = c.tree_extra});
    auto page = QPDFPageDocumentHelper(*pdf).getAllPages().at(0);
    EXPECT_EQ(fixtures::box_text(page), c.box);
    EXPECT_EQ(fixtures::page_content(page), c.content);
  }
}

TEST(Conversion, FlateContentIsSplicedNotRecompressed) {
  TempDir dir;
  std::string drawing;
  for (int i = 0; i < 2000; ++i) drawing += std::to_string(i * 7919 % 842) + " 9 m 0 0 l S\n";
  // The last stream has no bytes at all, which is no Flate data either.
  auto no_bytes = [](QPDF& pdf) {
    auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
    page.getKey("/Contents")
        .getArrayItem(2)
        .replaceStreamData("", QPDFObjectHandle::newName("/FlateDecode"),
                           QPDFObjectHandle::newNull());
  };
  auto pdf = convert(dir, {{.contents = {drawing, "q Q", "x"}}}, {.extend = no_bytes});
  QPDF input;
  input.processFile(dir.file("in.pdf").c_str());
  auto original = QPDFPageDocumentHelper(input).getAllPages().at(0).getPageContents().at(0);
  auto page = QPDFPageDocumentHelper(*pdf).getAllPages().at(0);
  auto stream = page.getPageContents().at(0);
  EXPECT_EQ(stream.getDict().getKey("/Filter").unparse(), "/FlateDecode");
  // The original's compressed blocks are in the new stream as they were,
  // bar the first byte (its last-block flag) and the end.
  auto raw = [](QPDFObjectHandle s) {
    auto data = s.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  };
  const std::string blocks = raw(original);
  EXPECT_NE(raw(stream).find(blocks.substr(3, blocks.size() - 10)), std::string::npos);
  EXPECT_TRUE(fixtures::page_content(page) == kTurn595 + drawing + "\nq Q\n\nQ\n");
}

TEST(Conversion, RotateStaysAndPageObjectsAreKept) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{.mediabox = "[0 0 595 842]", .extra = "/Mark 1"},
                                           {.extra = "/Rotate 90 /Mark 2"},
                                           {.extra = "/Mark 3"}});
  ASSERT_EQ(run_tool({dir.file("in.pdf"), dir.file("out.pdf")}).status, 0);
  QPDF after;
  after.processFile(dir.file("out.pdf").c_str());
  auto pages = QPDFPageDocumentHelper(after).getAllPages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1].getObjectHandle().getKey("/Rotate").getIntValue(), 90);
  EXPECT_EQ(fixtures::box_text(pages[1]), "[ 0 0 595 842 ]");
  // Object numbers may be renumbered by the writer, but each page must be
  // its own old object, and no other page object may remain: the portrait
  // page is untouched byte for byte.
  EXPECT_EQ(fixtures::page_content(pages[0]), "0 0 m 100 100 l S");
  std::vector<long long> marks;
  for (auto& object : after.getAllObjects()) {
    if (object.isDictionary() && object.getKey("/Type").isNameAndEquals("/Page")) {
      marks.push_back(object.getKey("/Mark").getIntValue());
    }
  }
  EXPECT_EQ(marks, (std::vector<long long>{1, 2, 3}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pages[i].getObjectHandle().getKey("/Mark").getIntValue(), i + 1);
}

TEST(Conversion, BookmarksAndLinksStillLeadToTheirPages) {
  TempDir dir;
  auto add_navigation = [](QPDF& pdf) {
    auto pages = pdf.getRoot().getKey("/Pages").getKey("/Kids");
    auto second = pages.getArrayItem(1);
    auto outlines = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
    auto item = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Two) >>"));
    item.replaceKey("/Parent", outlines);
    item.replaceKey("/Dest",
                    QPDFObjectHandle::newArray({second, QPDFObjectHandle::newName("/Fit")}));
    outlines.replaceKey("/First", item);
    outlines.replaceKey("/Last", item);
    outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
    pdf.getRoot().replaceKey("/Outlines", outlines);
    pdf.getRoot().replaceKey(
        "/OpenAction", QPDFObjectHandle::newArray({second, QPDFObjectHandle::newName("/Fit")}));
    auto link = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] >>");
    link.replaceKey("/Dest",
                    QPDFObjectHandle::newArray({second, QPDFObjectHandle::newName("/Fit")}));
    pages.getArrayItem(0).replaceKey("/Annots",
                                     QPDFObjectHandle::newArray({pdf.makeIndirectObject(link)}));
  };
  auto pdf = convert(dir, {{}, {}}, {.extend = add_navigation});
  auto second = QPDFPageDocumentHelper(*pdf).getAllPages().at(1).getObjectHandle();
  QPDFOutlineDocumentHelper outlines(*pdf);
  auto top = outlines.getTopLevelOutlines();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].getDestPage().getObjGen(), second.getObjGen());
  EXPECT_EQ(pdf->getRoot().getKey("/OpenAction").getArrayItem(0).getObjGen(), second.getObjGen());
  auto first = QPDFPageDocumentHelper(*pdf).getAllPages().at(0).getObjectHandle();
  EXPECT_EQ(first.getKey("/Annots").getArrayItem(0).getKey("/Dest").getArrayItem(0).getObjGen(),
            second.getObjGen());
}

TEST(Conversion, MediaBoxFailures) {
  struct Case {
    PageShape page;
    const char* message;
  } cases[] = {
      {{.mediabox = "[0 0 842 595 10]"}, "List does not have four items."},
      {{.mediabox = "[0 0 842 595 /X]"}, "Not a number."},
      {{.mediabox = "/Letter"}, "Mediabox not found."},
      {{.mediabox = ""}, "Mediabox not found."},
      {{.mediabox = "[0 0 (842) 595]"}, "Not a number."},
  };
  for (const auto& c : cases) {
    // Read as it stands, and rebuilt for a broken startxref: the box is
    // the file's, not one the PDF library's rebuild or listing mended.
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(c.message) + (damaged ? ", damaged" : ""));
      TempDir dir;
      // The failing page comes after a good one: nothing at all is written.
      fixtures::build_pdf(dir.file("in.pdf"), {{}, c.page});
      if (damaged) {
        const std::string bytes = fixtures::read_file(dir.file("in.pdf"));
        fixtures::write_file(dir.file("in.pdf"), bytes.substr(0, bytes.rfind("startxref")) +
                                                     "startxref\n999999\n%%EOF\n");
      }
      auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, std::string("Failed:\nFailure(\"") + c.message + "\")\n\n");
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
    }
  }
}

// Box numbers held in indirect objects are numbers: the page turns as it
// would with the numbers written in place. A reference to anything else,
// or to nothing, is not a number.
TEST(Conversion, BoxNumbersHeldByReference) {
  auto by_reference = [](QPDF& pdf) {
    auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
    auto held = [&](QPDFObjectHandle number) { return pdf.makeIndirectObject(number); };
    for (const char* key : {"/MediaBox", "/CropBox"}) {
      page.replaceKey(key, QPDFObjectHandle::newArray({held(QPDFObjectHandle::newInteger(0)),
                                                       held(QPDFObjectHandle::newInteger(0)),
                                                       held(QPDFObjectHandle::newInteger(842)),
                                                       held(QPDFObjectHandle::newReal("595.0"))}));
    }
  };
  {
    TempDir dir;
    auto pdf = convert(dir, {{}}, {.extend = by_reference});
    auto page = QPDFPageDocumentHelper(*pdf).getAllPages().at(0);
    EXPECT_EQ(fixtures::box_text(page), "[ 0 0 595 842 ]");
    EXPECT_EQ(fixtures::box_text(page, "/CropBox"), "[ 0 0 595 842 ]");
    EXPECT_EQ(fixtures::page_content(page), kTurn595 + "0 0 m 100 100 l S\nQ\n");
  }
  for (const char* box : {"[0 0 842 4 0 R]", "[0 0 842 9 0 R]"}) {  // a name; nothing
    SCOPED_TRACE(box);
    TempDir dir;
    fixtures::write_file(
        dir.file("in.pdf"),
        fixtures::raw_pdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box + " >>", "/A4"}));
    auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.out, "Failed:\nFailure(\"Not a number.\")\n\n");
    EXPECT_FALSE(fixtures::exists(dir.file("out.pdf")));
  }
}

TEST(Conversion, DamagedFiles) {
  TempDir dir;
  fixtures::build_pdf(dir.file("good.pdf"), {{}, {.mediabox = "[0 0 595 842]"}});
  std::string bytes = fixtures::read_file(dir.file("good.pdf"));
  // Broken cross-reference table: QPDF rebuilds it and the pages convert.
  std::string broken = bytes.substr(0, bytes.rfind("startxref")) + "startxref\n999999\n%%EOF\n";
  fixtures::write_file(dir.file("broken.pdf"), broken);
  auto run = run_tool({dir.file("broken.pdf"), dir.file("out.pdf")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.err, "");  // QPDF says it rebuilt the file
  QPDF pdf;
  pdf.processFile(dir.file("out.pdf").c_str());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(fixtures::box_text(pages[0]), "[ 0 0 595 842 ]");

  // Content that cannot be decoded fails the run rather than lose drawing.
  auto garbage_content = [](QPDF& pdf) {
    auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
    page.getKey("/Contents")
        .replaceStreamData("\x78\x9c\xff\xff garbage", QPDFObjectHandle::newName("/FlateDecode"),
                           QPDFObjectHandle::newNull());
  };
  fixtures::build_pdf(dir.file("garbage.pdf"), {{}}, {.extend = garbage_content});
  run = run_tool({dir.file("garbage.pdf"), dir.file("out1.pdf")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot be decoded"), std::string::npos) << run.out;
  EXPECT_FALSE(fixtures::exists(dir.file("out1.pdf")));

  // Damage that leaves no page at all is a failure, not an empty document.
  std::string header_only = bytes.substr(0, bytes.find("obj") - 4);
  fixtures::write_file(dir.file("gutted.pdf"),
                       header_only +
                           "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                           "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                           "trailer << /Root 1 0 R >>\n%%EOF\n");
  run = run_tool({dir.file("gutted.pdf"), dir.file("out2.pdf")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Failed:\nPdf.PDFError(", 0), 0u) << run.out;
  EXPECT_FALSE(fixtures::exists(dir.file("out2.pdf")));
}

// A file whose trailer is gone converts where its catalog can be found
// (see the render tests), but never with a page its page tree lost (a kid
// that is missing), and not at all where no object is a catalog.
TEST(Conversion, DamagedFilesWithoutATrailerThatCannotBeRecovered) {
  struct Case {
    const char* catalog;
    const char* failure;  // after "<in.pdf>: "
  } cases[] = {
      {"<< /Type /Catalog /Pages 2 0 R >>",
       "only 2 of 3 pages could be recovered from the damaged file"},
      {"<< /Type /Katalog /Pages 2 0 R >>", "no pages could be recovered from the damaged file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog);
    TempDir dir;
    const std::string bytes =
        fixtures::raw_pdf({c.catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>"});
    fixtures::write_file(dir.file("in.pdf"), bytes.substr(0, bytes.rfind("trailer") + 12));
    auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "Failed:\nPdf.PDFError(\"" + dir.file("in.pdf") + ": " + c.failure + "\")\n\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
  }
}

// A file QPDF repaired must not come out without a page its page tree
// lost in the damage: a kid that is missing, or that is no page (which
// QPDF's page listing would take for one). A /Count that merely says more
// than the kids reach loses nothing, in a sound file or a repaired one.
// Warnings decide nothing by what they quote: a file name or a key may
// read like a lack of memory.
TEST(Conversion, RepairedFilesKeepEveryPage) {
  TempDir dir;
  auto file = [](const std::string& kids, const std::string& fifth) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /std::bad_alloc 1 /std::bad_alloc 2 "
        "/zlib#20memory#20error 1 /zlib#20memory#20error 2 >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>"};
    if (!fifth.empty()) objects.push_back(fifth);
    return fixtures::raw_pdf(objects);
  };
  auto repaired = [](const std::string& bytes) {
    return bytes.substr(0, bytes.rfind("startxref")) + "startxref\n999999\n%%EOF\n";
  };
  const std::string lost = ": only 2 of 3 pages could be recovered from the damaged file";
  struct Case {
    const char* name;
    std::string bytes;
    std::string failure;  // after "<in.pdf>", or "" where it converts
  } cases[] = {
      {"sound, /Count 3 over two kids", file("3 0 R 4 0 R", ""), ""},
      {"repaired, /Count 3 over two kids", repaired(file("3 0 R 4 0 R", "")), ""},
      {"repaired, a kid missing", repaired(file("3 0 R 4 0 R 5 0 R", "")), lost},
      {"repaired, a kid that is a font",
       repaired(
           file("3 0 R 4 0 R 5 0 R", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")),
       lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.file("error decoding stream data: zlib memory error.pdf");
    fixtures::write_file(in, c.bytes);
    auto run = run_tool({in, dir.file("out.pdf")});
    if (c.failure.empty()) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_NE(run.err.find("zlib memory error"), std::string::npos) << run.err;
      if (run.status != 0) continue;
      QPDF out;
      out.processFile(dir.file("out.pdf").c_str());
      EXPECT_EQ(QPDFPageDocumentHelper(out).getAllPages().size(), 2u);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "Failed:\nPdf.PDFError(\"" + in + c.failure + "\")\n\n");
      EXPECT_FALSE(fixtures::exists(dir.file("out.pdf")));
    }
    std::remove(dir.file("out.pdf").c_str());
  }
}

// A page tree node reached again, through a loop or from a second
// parent, fails the run before any listing of the pages can, naming that
// node: each QPDF names an object of its own reading otherwise. A
// repaired file with such a tree has no page tree to recover.
TEST(Conversion, PageTreeLoopsFailAlikeWithEveryQpdf) {
  TempDir dir;
  auto file = [](const std::string& kids, const std::string& fourth_kids) {
    return fixtures::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [" + kids + "] /Count 1 >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>",
                              "<< /Type /Pages /Parent 2 0 R /Kids [" + fourth_kids +
                                  "] /Count 1 >>"});
  };
  const std::string loop = "Loop detected in /Pages structure (getAllPages)";
  struct Case {
    const char* name;
    std::string bytes;
    std::string failure;  // after "<in.pdf>"
  } cases[] = {
      {"a node whose kid is its parent", file("3 0 R 4 0 R", "2 0 R"), " (object 2 0): " + loop},
      {"a node that is its own kid", file("4 0 R", "3 0 R 4 0 R"), " (object 4 0): " + loop},
      {"a node under two parents", file("4 0 R 4 0 R", "3 0 R"), " (object 4 0): " + loop},
      {"two nodes that share one /Kids array by reference",
       fixtures::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>",
                          "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 842 595] >>",
                          "<< /Type /Pages /Parent 2 0 R /Kids 6 0 R /Count 1 >>",
                          "<< /Type /Pages /Parent 2 0 R /Kids 6 0 R /Count 1 >>", "[3 0 R]"}),
       " (object 5 0): " + loop},
      {"repaired, a node whose kid is its parent",
       file("3 0 R 4 0 R", "2 0 R").substr(0, file("3 0 R 4 0 R", "2 0 R").rfind("startxref")) +
           "startxref\n999999\n%%EOF\n",
       ": no pages could be recovered from the damaged file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("in.pdf"), c.bytes);
    auto run = run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed:\nPdf.PDFError(\"" + dir.file("in.pdf") + c.failure + "\")\n\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
  }
}

// Page 1 turns, page 2 does not: thumbnails, article beads and the
// rotation annotations keep for their content go with the page.
TEST(Conversion, ThumbnailsBeadsAndAnnotationRotation) {
  TempDir dir;
  auto add_extras = [](QPDF& pdf) {
    auto kids = pdf.getRoot().getKey("/Pages").getKey("/Kids");
    auto turned = kids.getArrayItem(0), portrait = kids.getArrayItem(1);
    auto thumb = [&](const char* name) {
      auto image = pdf.newStream(std::string(3, '\x80'));
      image.replaceDict(QPDFObjectHandle::parse(
          std::string("<< /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 /") + name +
          " true >>"));
      return image;
    };
    turned.replaceKey("/Thumb", thumb("TurnedThumb"));
    portrait.replaceKey("/Thumb", thumb("PortraitThumb"));

    // A thread through page 1, page 2 and page 1 again; page 1 lists only
    // its first bead.
    auto bead = [&](QPDFObjectHandle page, const char* rect) {
      auto b = pdf.makeIndirectObject(
          QPDFObjectHandle::parse(std::string("<< /Type /Bead /R ") + rect + " >>"));
      b.replaceKey("/P", page);
      return b;
    };
    auto first = bead(turned, "[100 100 300 200]"), second = bead(portrait, "[50 60 70 80]"),
         third = bead(turned, "[400 300 800 500]");
    first.replaceKey("/N", second);
    second.replaceKey("/N", third);
    third.replaceKey("/N", first);
    auto thread = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Thread >>"));
    thread.replaceKey("/F", first);
    first.replaceKey("/T", thread);
    pdf.getRoot().replaceKey("/Threads", QPDFObjectHandle::newArray({thread}));
    turned.replaceKey("/B", QPDFObjectHandle::newArray({first}));
    portrait.replaceKey("/B", QPDFObjectHandle::newArray({second}));

    auto annots = QPDFObjectHandle::newArray();
    for (const char* annot : {"<< /Subtype /FreeText /Rect [0 0 9 9] /Rotate 0 >>",
                              "<< /Subtype /Stamp /Rect [0 0 9 9] /Rotate 270 >>",
                              "<< /Subtype /Highlight /Rect [0 0 9 9] /Rotate -90 >>",
                              "<< /Subtype /Ink /Rect [0 0 9 9] >>",
                              "<< /Subtype /Text /Rect [0 0 9 9] /F 16 /Rotate 90 >>"}) {
      annots.appendItem(pdf.makeIndirectObject(QPDFObjectHandle::parse(annot)));
    }
    turned.replaceKey("/Annots", annots);
  };
  auto pdf = convert(dir, {{}, {.mediabox = "[0 0 595 842]"}}, {.extend = add_extras});
  auto pages = QPDFPageDocumentHelper(*pdf).getAllPages();
  auto turned = pages.at(0).getObjectHandle(), portrait = pages.at(1).getObjectHandle();

  EXPECT_FALSE(turned.hasKey("/Thumb"));
  EXPECT_TRUE(portrait.getKey("/Thumb").getDict().hasKey("/PortraitThumb"));
  // The turned page's thumbnail, used by nothing else, is gone.
  const std::string bytes = fixtures::read_file(dir.file("out.pdf"));
  EXPECT_EQ(bytes.find("/TurnedThumb"), std::string::npos);

  auto first = turned.getKey("/B").getArrayItem(0);
  auto second = first.getKey("/N"), third = second.getKey("/N");
  EXPECT_EQ(first.getKey("/R").unparse(), "[ 395 100 495 300 ]");
  EXPECT_EQ(second.getKey("/R").unparse(), "[ 50 60 70 80 ]");
  EXPECT_EQ(third.getKey("/R").unparse(), "[ 95 400 295 800 ]");

  std::vector<std::string> rotations;
  for (auto& annot : turned.getKey("/Annots").aitems())
    rotations.push_back(annot.getKey("/Rotate").unparse());
  // A NoRotate annotation stands upright as it did: its /Rotate stays.
  EXPECT_EQ(rotations, (std::vector<std::string>{"90", "0", "0", "null", "90"}));
}

}  // namespace
