// A turned page looks exactly like the input page turned, in a viewer:
// boxes, annotations, patterns and unbalanced content included. Each case
// also shows that the comparison catches the page drawn without its mend.
#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include "fixtures.h"
#include "render_compare.h"

namespace {

using fixtures::kDrawing;
using fixtures::TempDir;

// Poppler and MuPDF differ in what they make of a bad page (an oversized
// crop box, a stray Q), so the fixtures are seen by both.
const std::vector<std::string> kBothRenderers = {"pdftoppm", "mutool"};

class Rendered : public testing::Test {
 protected:
  // Converts in.pdf into out.pdf and compares their renderings.
  bool converts_faithfully() {
    auto run = fixtures::run_tool({in(), out()});
    EXPECT_EQ(run.status, 0) << run.out;
    return renderings_match(out());
  }

  bool renderings_match(const std::string& output) {
    bool ok = true;
    for (const auto& renderer : renderers) {
      SCOPED_TRACE(renderer);
      ok = render::all_pages_match(
               render::compare_documents(in(), output, render::kLongSide, renderer)) &&
           ok;
    }
    return ok;
  }

  // Applies `undo` to a copy of out.pdf and compares that instead.
  bool matches_without_mend(const std::function<void(QPDF&, QPDFObjectHandle page)>& undo) {
    QPDF pdf;
    pdf.processFile(out().c_str());
    undo(pdf, QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle());
    const std::string unmended = dir.file("unmended.pdf");  // the writer keeps the name
    QPDFWriter writer(pdf, unmended.c_str());
    writer.write();
    return renderings_match(unmended);
  }

  std::string in() const { return dir.file("in.pdf"); }
  std::string out() const { return dir.file("out.pdf"); }

  TempDir dir;
  std::vector<std::string> renderers = kBothRenderers;
};

TEST_F(Rendered, CropBoxTurnsWithThePage) {
  fixtures::build_pdf(
      in(), {{.contents = {kDrawing}, .extra = "/CropBox [0 0 842 595] /TrimBox [10 10 832 585]"}});
  EXPECT_TRUE(converts_faithfully());
  QPDF pdf;
  pdf.processFile(out().c_str());
  auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
  EXPECT_EQ(fixtures::box_text(page, "/CropBox"), "[ 0 0 595 842 ]");
  EXPECT_EQ(fixtures::box_text(page, "/TrimBox"), "[ 10 10 585 832 ]");
  EXPECT_FALSE(matches_without_mend([](QPDF&, QPDFObjectHandle page) {
    page.replaceKey("/CropBox", QPDFObjectHandle::parse("[0 0 842 595]"));
  }));
}

TEST_F(Rendered, InheritedCropBoxIsSetOnThePage) {
  fixtures::build_pdf(in(), {{.contents = {kDrawing}}, {.mediabox = "[0 0 595 842]"}},
                      {.tree_extra = "/CropBox [0 0 842 842]"});
  EXPECT_TRUE(converts_faithfully());
  QPDF pdf;
  pdf.processFile(out().c_str());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  EXPECT_EQ(fixtures::box_text(pages[0], "/CropBox"), "[ -247 0 595 842 ]");
  EXPECT_EQ(fixtures::box_text(pages[1], "/CropBox"), "null");  // still inherited
}

// A form XObject drawing `content` in the box [0 0 width height].
QPDFObjectHandle form_xobject(QPDF& pdf, const std::string& content, int width, int height) {
  auto form = pdf.newStream(content);
  form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [0 0 " +
                                           std::to_string(width) + " " + std::to_string(height) +
                                           "] >>"));
  return form;
}

// A square annotation with an appearance that shows which way is up, a
// popup and a reply to it, a highlight, a link and a form field.
void add_annotations(QPDF& pdf) {
  auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
  auto appearance =
      form_xobject(pdf, "0 0.6 0 rg 0 0 150 100 re f 1 1 0 rg 0 70 150 30 re f", 150, 100);
  auto square = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Square /Rect [600 380 750 480] /F 4 /C [0 0.6 0] >>"));
  square.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", appearance}}));
  auto popup = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Popup /Rect [600 200 750 300] >>"));
  popup.replaceKey("/Parent", square);
  square.replaceKey("/Popup", popup);
  auto reply = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Text /Rect [760 380 780 400] /Contents (re) >>"));
  reply.replaceKey("/IRT", square);
  auto highlight = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Highlight /Rect [100 300 300 320] "
                              "/QuadPoints [100 320 300 320 100 300 300 300] /C [1 1 0] >>"));
  auto field_look = form_xobject(pdf, "0 0 1 rg 0 0 100 20 re f 1 0 0 rg 0 0 20 20 re f", 100, 20);
  auto field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [100 200 200 220] /F 4 >>"));
  field.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", field_look}}));
  field.replaceKey("/P", page);
  auto link = QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [400 50 500 80] /Border [0 0 0] >>");
  link.replaceKey("/Dest", QPDFObjectHandle::newArray({page, QPDFObjectHandle::newName("/Fit")}));
  page.replaceKey("/Annots", QPDFObjectHandle::newArray({square, popup, reply, highlight, field,
                                                         pdf.makeIndirectObject(link)}));
  auto form = QPDFObjectHandle::parse("<< /DA (/Helv 0 Tf 0 g) >>");
  form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
  pdf.getRoot().replaceKey("/AcroForm", pdf.makeIndirectObject(form));
}

TEST_F(Rendered, AnnotationsTurnInPlace) {
  fixtures::build_pdf(in(), {{.contents = {kDrawing}}}, {.extend = add_annotations});
  EXPECT_TRUE(converts_faithfully());

  QPDF pdf;
  pdf.processFile(out().c_str());
  auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
  auto annots = page.getObjectHandle().getKey("/Annots");
  auto square = annots.getArrayItem(0), popup = annots.getArrayItem(1);
  auto reply = annots.getArrayItem(2), highlight = annots.getArrayItem(3);
  auto field = annots.getArrayItem(4), link = annots.getArrayItem(5);
  EXPECT_EQ(square.getKey("/Rect").unparse(), "[ 115 600 215 750 ]");
  EXPECT_EQ(square.getKey("/AP").getKey("/N").getDict().getKey("/Matrix").unparse(),
            "[ 0 1 -1 0 0 0 ]");
  EXPECT_EQ(highlight.getKey("/QuadPoints").unparse(), "[ 275 100 275 300 295 100 295 300 ]");
  // Everything that refers to an annotation still reaches the one shown.
  EXPECT_EQ(popup.getKey("/Parent").getObjGen(), square.getObjGen());
  EXPECT_EQ(square.getKey("/Popup").getObjGen(), popup.getObjGen());
  EXPECT_EQ(reply.getKey("/IRT").getObjGen(), square.getObjGen());
  EXPECT_EQ(pdf.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(0).getObjGen(),
            field.getObjGen());
  QPDFAcroFormDocumentHelper forms(pdf);
  EXPECT_EQ(forms.getWidgetAnnotationsForPage(page).size(), 1u);
  EXPECT_EQ(link.getKey("/Dest").getArrayItem(0).getObjGen(), page.getObjectHandle().getObjGen());

  EXPECT_FALSE(matches_without_mend([](QPDF&, QPDFObjectHandle page) {
    auto square = page.getKey("/Annots").getArrayItem(0);
    square.replaceKey("/Rect", QPDFObjectHandle::parse("[600 380 750 480]"));
    square.getKey("/AP").getKey("/N").getDict().removeKey("/Matrix");
  }));
}

TEST_F(Rendered, SharedAppearanceIsCopiedOnce) {
  // Two stamps on the turned page and one on a portrait page share one
  // appearance: the portrait page keeps the original.
  auto shared_stamp = [](QPDF& pdf) {
    auto kids = pdf.getRoot().getKey("/Pages").getKey("/Kids");
    auto look = form_xobject(pdf, "1 0 0 rg 0 0 60 30 re f 0 0 1 rg 0 20 60 10 re f", 60, 30);
    auto stamp = [&](const char* rect) {
      auto a = QPDFObjectHandle::parse(std::string("<< /Type /Annot /Subtype /Stamp /F 4 /Rect ") +
                                       rect + " >>");
      a.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", look}}));
      return pdf.makeIndirectObject(a);
    };
    kids.getArrayItem(0).replaceKey(
        "/Annots",
        QPDFObjectHandle::newArray({stamp("[300 300 360 330]"), stamp("[500 100 560 130]")}));
    kids.getArrayItem(1).replaceKey("/Annots",
                                    QPDFObjectHandle::newArray({stamp("[100 700 160 730]")}));
  };
  fixtures::build_pdf(in(), {{.contents = {kDrawing}}, {.mediabox = "[0 0 595 842]"}},
                      {.extend = shared_stamp});
  EXPECT_TRUE(converts_faithfully());
  QPDF pdf;
  pdf.processFile(out().c_str());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  auto look = [&](int page, int index) {
    return pages[page].getObjectHandle().getKey("/Annots").getArrayItem(index).getKey("/AP").getKey(
        "/N");
  };
  EXPECT_EQ(look(0, 0).getObjGen(), look(0, 1).getObjGen());
  EXPECT_NE(look(0, 0).getObjGen(), look(1, 0).getObjGen());
  EXPECT_FALSE(look(1, 0).getDict().hasKey("/Matrix"));
}

// A text field with no appearance stream: viewers draw it from /DA and /MK.
void add_field_without_appearance(QPDF& pdf) {
  auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
  auto field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (city) /V (Lyon) /F 4 "
      "/DA (/Helv 120 Tf 0 g) /Rect [150 200 750 350] /MK << /BC [0 0 0] >> >>"));
  field.replaceKey("/P", page);
  page.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
  auto form = QPDFObjectHandle::parse(
      "<< /NeedAppearances true /DA (/Helv 12 Tf 0 g) "
      "/DR << /Font << /Helv << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
  form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
  pdf.getRoot().replaceKey("/AcroForm", pdf.makeIndirectObject(form));
}

TEST_F(Rendered, FieldWithoutAppearanceTurns) {
  renderers = {"mutool"};
  fixtures::build_pdf(in(), {{.contents = {kDrawing}}}, {.extend = add_field_without_appearance});
  EXPECT_TRUE(converts_faithfully());
  EXPECT_FALSE(matches_without_mend([](QPDF&, QPDFObjectHandle page) {
    page.getKey("/Annots").getArrayItem(0).getKey("/MK").removeKey("/R");
  }));
}

// An axial gradient from red to blue, by default from the left edge to the
// right.
QPDFObjectHandle gradient(QPDF& pdf, const std::string& axis = "/Coords [0 0 842 0]") {
  return pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB " + axis +
      " /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >>"));
}

// The gradient, painted by the page and by a form XObject that borrows
// the page's resources.
void add_gradient(QPDF& pdf) {
  auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
  auto pattern = gradient(pdf);
  auto form = form_xobject(pdf, "/Pattern cs /P0 scn 0 0 200 100 re f", 200, 100);
  auto resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Pattern", QPDFObjectHandle::newDictionary({{"/P0", pattern}}));
  resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary({{"/Fm0", form}}));
  page.replaceKey("/Resources", resources);
}

TEST_F(Rendered, PatternsTurnWithThePage) {
  fixtures::build_pdf(in(),
                      {{.contents = {"/Pattern cs /P0 scn 0 0 842 400 re f "
                                     "q 1 0 0 1 500 450 cm /Fm0 Do Q"}}},
                      {.extend = add_gradient});
  EXPECT_TRUE(converts_faithfully());
  EXPECT_FALSE(matches_without_mend([](QPDF&, QPDFObjectHandle page) {
    page.getKey("/Resources").getKey("/Pattern").getKey("/P0").removeKey("/Matrix");
  }));
}

// Pages that share their drawing, as page tools leave them, share the
// turned drawing where they turn alike.
TEST_F(Rendered, SharedDrawingStaysShared) {
  auto share_first_drawing = [](QPDF& pdf) {
    auto kids = pdf.getRoot().getKey("/Pages").getKey("/Kids");
    auto drawing = kids.getArrayItem(0).getKey("/Contents");
    for (auto& page : kids.aitems()) page.replaceKey("/Contents", drawing);
  };
  fixtures::build_pdf(in(),
                      {{.contents = {kDrawing}},
                       {.contents = {kDrawing}},
                       {.mediabox = "[0 0 842 500]", .contents = {kDrawing}},
                       {.mediabox = "[0 0 595 842]", .contents = {kDrawing}}},
                      {.extend = share_first_drawing});
  EXPECT_TRUE(converts_faithfully());
  QPDF before, after;
  before.processFile(in().c_str());
  after.processFile(out().c_str());
  auto drawing = [](QPDF& pdf, int page) {
    return QPDFPageDocumentHelper(pdf).getAllPages().at(page).getObjectHandle().getKey("/Contents");
  };
  EXPECT_EQ(drawing(after, 0).getObjGen(), drawing(after, 1).getObjGen());
  EXPECT_NE(drawing(after, 2).getObjGen(), drawing(after, 0).getObjGen());
  EXPECT_NE(drawing(after, 3).getObjGen(), drawing(after, 0).getObjGen());
  EXPECT_NE(drawing(after, 3).getObjGen(), drawing(after, 2).getObjGen());
  // The portrait page keeps the old drawing, byte for byte.
  auto bytes = [](QPDFObjectHandle stream) {
    auto data = stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  };
  EXPECT_EQ(bytes(drawing(after, 3)), bytes(drawing(before, 0)));
}

// A pattern is placed by the page's top edge: pages of two heights that
// share one need a turned copy each. (The gradient turns from red to blue
// at a height, which the top edge decides once turned.)
TEST_F(Rendered, PatternSharedByPagesOfTwoHeights) {
  auto shared_gradient = [](QPDF& pdf) {
    auto pattern = gradient(pdf, "/Coords [0 200 0 240] /Extend [true true]");
    for (auto& page : pdf.getRoot().getKey("/Pages").getKey("/Kids").aitems()) {
      auto patterns = QPDFObjectHandle::newDictionary({{"/P0", pattern}});
      page.replaceKey("/Resources", QPDFObjectHandle::newDictionary({{"/Pattern", patterns}}));
    }
  };
  const std::string paint = "/Pattern cs /P0 scn 0 0 842 500 re f";
  fixtures::build_pdf(in(),
                      {{.contents = {paint}}, {.mediabox = "[0 0 842 500]", .contents = {paint}}},
                      {.extend = shared_gradient});
  EXPECT_TRUE(converts_faithfully());
  EXPECT_FALSE(matches_without_mend([](QPDF& pdf, QPDFObjectHandle first) {
    auto second = QPDFPageDocumentHelper(pdf).getAllPages().at(1).getObjectHandle();
    second.replaceKey("/Resources", first.getKey("/Resources"));  // one copy for both
  }));
}

TEST_F(Rendered, UnbalancedRestoresCannotUndoTheTurn) {
  // Poppler stops drawing a page at a stray Q; MuPDF, like most viewers,
  // ignores it and draws the rest.
  renderers = {"mutool"};
  const std::string content =
      "0 1 0 rg 0 0 842 595 re f Q Q 1 0 0 rg 0 0 400 300 re f q 0 0 1 rg 500 300 200 200 re f";
  fixtures::build_pdf(in(), {{.contents = {content}}});
  EXPECT_TRUE(converts_faithfully());
  EXPECT_FALSE(matches_without_mend([&](QPDF& pdf, QPDFObjectHandle page) {
    page.replaceKey("/Contents", pdf.newStream("q 0 1 -1 0 595 0 cm " + content + " Q"));
  }));
}

TEST_F(Rendered, BalancedContentPassesByteForByte) {
  const std::string content = "q 1 0 0 rg 0 0 100 100 re f Q\n% (Q) <51> \n";
  fixtures::build_pdf(in(), {{.contents = {content}}});
  ASSERT_EQ(fixtures::run_tool({in(), out()}).status, 0);
  QPDF pdf;
  pdf.processFile(out().c_str());
  auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
  EXPECT_EQ(fixtures::page_content(page), fixtures::turn_prefix(595) + content + "\nQ\n");
}

// The drawing under each filter that it may come under. What the PDF
// library can decode turns and renders as the input turned; what it
// cannot fails the run, with no output: a turned page would hold bytes
// that no reader can draw.
std::string run_length(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 128) {
    const std::string run = data.substr(i, 128);
    out += static_cast<char>(run.size() - 1);
    out += run;
  }
  return out + '\x80';
}

std::string deflated(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           data.size());
  out.resize(size);
  return out;
}

TEST_F(Rendered, DrawingUnderEveryFilter) {
  struct Case {
    const char* filters;  // the stream dictionary's entries
    std::string data;
    bool converts;
  } cases[] = {
      {"/Filter /RunLengthDecode", run_length(kDrawing), true},
      {"/Filter [/FlateDecode /RunLengthDecode]", deflated(run_length(kDrawing)), true},
      {"/Filter [/ASCIIHexDecode /FlateDecode]", QUtil::hex_encode(deflated(kDrawing)) + ">", true},
      {"/Filter /FlateDecode /DecodeParms [null null]", deflated(kDrawing), false},
      {"/Filter /NoSuchDecode", kDrawing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    fixtures::write_file(
        in(), fixtures::raw_pdf(
                  {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Contents 4 0 R >>",
                   "<< /Length " + std::to_string(c.data.size()) + " " + c.filters +
                       " >>\nstream\n" + c.data + "\nendstream"}));
    std::remove(out().c_str());
    if (c.converts) {
      EXPECT_TRUE(converts_faithfully());
    } else {
      auto run = fixtures::run_tool({in(), out()});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "Failed:\nPdf.PDFError(\"page 1: content 4 0 R cannot be decoded\")\n\n");
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.pdf"});
    }
  }
}

// How each page's drawing is written is decided just before QPDF's writer
// comes to it, in page order. A nested page tree brings the writer to the
// last page before the second: that page's dictionary is written as it was
// guessed, and its drawing must still match it. Both pages left unspliced
// (a restore too many, which would undo the turn, in Flate data) come out
// whole.
TEST_F(Rendered, PagesTheWriterComesToOutOfOrder) {
  auto content = [](const std::string& drawing) {
    const std::string data = deflated(drawing);
    return "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" +
           data + "\nendstream";
  };
  auto page = [](int parent, int contents) {
    return "<< /Type /Page /Parent " + std::to_string(parent) +
           " 0 R /MediaBox [0 0 842 595] /Contents " + std::to_string(contents) + " 0 R >>";
  };
  // Pages in order: 3, 6, 7, 5; the writer comes to the drawing of 5 before
  // that of 6.
  fixtures::write_file(
      in(),
      fixtures::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Count 4 /Kids [3 0 R 4 0 R 5 0 R] >>", page(2, 8),
                         "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [6 0 R 7 0 R] >>",
                         page(2, 11), page(4, 9), page(4, 10), content(kDrawing),
                         content(kDrawing + " Q"), content(kDrawing), content(kDrawing + " Q Q")}));
  EXPECT_TRUE(converts_faithfully());
  auto check = fixtures::run_shell("qpdf --check '" + out() + "' 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
}

// Damaged files whose trailer is gone, with the catalog a plain object or
// inside an object stream: QPDF gives up on both, viewers show them, and
// they convert like the file before the damage.
TEST_F(Rendered, DamagedFilesWithoutATrailerConvert) {
  const std::vector<fixtures::PageShape> pages = {
      {.contents = {kDrawing}}, {.mediabox = "[0 0 595 842]", .contents = {kDrawing}}};
  struct Case {
    const char* name;
    bool object_streams;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"trailer cut off", false,
       [](const std::string& bytes) { return bytes.substr(0, bytes.rfind("trailer") + 12); }},
      {"catalog in an object stream, cross-reference stream broken", true,
       [](std::string bytes) {
         const size_t xref = std::stoul(bytes.substr(bytes.rfind("startxref") + 10));
         const size_t data = bytes.find("stream", xref) + 7;
         bytes.replace(data, 16, std::string(16, 'A'));
         return bytes;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::build_pdf(in(), pages, {.object_streams = c.object_streams});
    fixtures::write_file(dir.file("damaged.pdf"), c.damage(fixtures::read_file(in())));
    auto run = fixtures::run_tool({dir.file("damaged.pdf"), out()});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_TRUE(renderings_match(out()));
  }
}

// A sticky note flagged NoRotate (and NoZoom, as they are): a viewer that
// turns the page itself (/Rotate 270, a quarter turn counter-clockwise)
// shows it upright, pinned at its upper-left corner. The converted page
// must show it just so.
TEST_F(Rendered, NoRotateAnnotationStaysUpright) {
  auto add_note = [](QPDF& pdf) {
    auto page = pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
    auto look = form_xobject(
        pdf, "1 0 0 rg 0 0 60 60 re f 0 0 1 rg 0 45 60 15 re f 0 1 0 rg 0 0 15 15 re f", 60, 60);
    auto note = QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Text /Rect [600 400 660 460] /F 28 /Contents (upright) >>");
    note.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", look}}));
    page.replaceKey("/Annots", QPDFObjectHandle::newArray({pdf.makeIndirectObject(note)}));
  };
  fixtures::build_pdf(in(), {{.contents = {kDrawing}}}, {.extend = add_note});
  fixtures::build_pdf(dir.file("viewer.pdf"), {{.contents = {kDrawing}, .extra = "/Rotate 270"}},
                      {.extend = add_note});
  ASSERT_EQ(fixtures::run_tool({in(), out()}).status, 0);
  auto like_the_viewer = [&](const std::string& output) {
    bool ok = true;
    for (const auto& renderer : renderers) {
      SCOPED_TRACE(renderer);
      ok = render::all_pages_match(render::compare_unturned(dir.file("viewer.pdf"), output,
                                                            render::kLongSide, renderer)) &&
           ok;
    }
    return ok;
  };
  EXPECT_TRUE(like_the_viewer(out()));
  QPDF pdf;
  pdf.processFile(out().c_str());
  auto note = QPDFPageDocumentHelper(pdf)
                  .getAllPages()
                  .at(0)
                  .getObjectHandle()
                  .getKey("/Annots")
                  .getArrayItem(0);
  EXPECT_EQ(note.getKey("/Rect").unparse(), "[ 135 540 195 600 ]");

  // Turned like any other annotation, it would lie on its side.
  note.replaceKey("/Rect", QPDFObjectHandle::parse("[135 600 195 660]"));
  note.getKey("/AP").getKey("/N").getDict().replaceKey("/Matrix",
                                                       QPDFObjectHandle::parse("[0 1 -1 0 0 0]"));
  const std::string lying = dir.file("lying.pdf");  // the writer keeps the name
  QPDFWriter writer(pdf, lying.c_str());
  writer.write();
  EXPECT_FALSE(like_the_viewer(lying));
}

}  // namespace
