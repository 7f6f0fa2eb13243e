// Signed documents stay signed. With nothing to turn, the output is the
// input; with pages to turn, the input's own bytes come first, unchanged,
// and the changes follow as one incremental update, so that a signature
// still covers the revision it signed.
#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <functional>
#include <memory>

#include "fixtures.h"
#include "render_compare.h"

namespace {

using fixtures::kDrawing;
using fixtures::read_file;
using fixtures::Signer;
using fixtures::TempDir;

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

TEST(Signed, NothingToTurnComesOutAsItWent) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{.mediabox = "[0 0 595 842]"}});
  Signer::get().sign(dir.file("in.pdf"), dir.file("signed.pdf"));
  auto run = fixtures::run_tool({dir.file("signed.pdf"), dir.file("out.pdf")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(read_file(dir.file("out.pdf")) == read_file(dir.file("signed.pdf")));
  // Also where the output is the input, and where it goes down a pipe.
  const std::string before = read_file(dir.file("signed.pdf"));
  run = fixtures::run_tool({dir.file("signed.pdf"), dir.file("signed.pdf")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(read_file(dir.file("signed.pdf")) == before);
  run = fixtures::run_tool({dir.file("signed.pdf"), "/dev/stdout"});
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == before);
}

// Signed with the file's last cross-reference section a table, or a
// stream: the update's section is of the same kind. A file signed after
// it was linearized comes out the same way: an update cannot keep fast
// web view, and the signature comes first.
TEST(Signed, PagesToTurnComeAsAnUpdateThatKeepsTheSignature) {
  struct Case {
    const char* name;
    bool object_streams;
    bool linearized;
  } cases[] = {{"cross-reference table", false, false},
               {"cross-reference stream", true, false},
               {"linearized", false, true}};
  for (const auto& [name, object_streams, linearized] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    fixtures::build_pdf(
        dir.file("in.pdf"),
        {{.contents = {kDrawing}}, {.mediabox = "[0 0 595 842]", .contents = {kDrawing}}},
        {.object_streams = object_streams});
    if (linearized) {
      ASSERT_EQ(fixtures::run_shell("qpdf --linearize --replace-input '" + dir.file("in.pdf") + "'")
                    .status,
                0);
    }
    Signer::get().sign(dir.file("in.pdf"), dir.file("signed.pdf"));
    auto run = fixtures::run_tool({dir.file("signed.pdf"), dir.file("out.pdf")});
    ASSERT_EQ(run.status, 0) << run.out;

    const std::string signed_bytes = read_file(dir.file("signed.pdf"));
    const std::string out = read_file(dir.file("out.pdf"));
    ASSERT_TRUE(starts_with(out, signed_bytes)) << "the signed bytes are not kept";
    const std::string update = out.substr(signed_bytes.size());
    EXPECT_EQ(update.find("\nxref\n") == std::string::npos, object_streams) << update;
    EXPECT_EQ(update.find("/Type /XRef") != std::string::npos, object_streams) << update;

    const std::string verdict = Signer::get().verify(dir.file("out.pdf"));
    EXPECT_NE(verdict.find("Signature Validation: Signature is Valid."), std::string::npos)
        << verdict;
    EXPECT_NE(verdict.find("Not total document signed"), std::string::npos) << verdict;
    EXPECT_EQ(fixtures::run_shell("qpdf --check '" + dir.file("out.pdf") + "' 2>&1").status, 0);

    for (const std::string renderer : {"pdftoppm", "mutool"}) {
      SCOPED_TRACE(renderer);
      auto pages = render::compare_documents(dir.file("signed.pdf"), dir.file("out.pdf"),
                                             render::kLongSide, renderer);
      EXPECT_EQ(pages.size(), 2u);
      EXPECT_TRUE(render::all_pages_match(pages));
    }
  }
}

// Every kind of signature a document can hold is found, wherever it is
// kept; a file with bytes before its header, which QPDF reads by counting
// from the header, is written anew rather than followed by an update
// whose offsets could not agree with it.
TEST(Signed, EverySignatureIsFound) {
  const std::string sig = "<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> >>";
  auto form_field = [&](QPDF& pdf) {
    auto field =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /FT /Sig /T (s) /V " + sig + " >>"));
    pdf.getRoot().replaceKey("/AcroForm", QPDFObjectHandle::newDictionary(
                                              {{"/Fields", QPDFObjectHandle::newArray({field})}}));
  };
  auto unlisted_field = [&](QPDF& pdf) {
    auto field =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /FT /Sig /T (s) /V " + sig + " >>"));
    auto widget = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>"));
    widget.replaceKey("/Parent", field);
    pdf.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0).replaceKey(
        "/Annots", QPDFObjectHandle::newArray({widget}));
    pdf.getRoot().replaceKey("/AcroForm", QPDFObjectHandle::parse("<< /Fields [] >>"));
  };
  auto usage_rights = [&](QPDF& pdf) {
    pdf.getRoot().replaceKey("/Perms", QPDFObjectHandle::parse("<< /UR3 " + sig + " >>"));
  };
  struct Case {
    const char* name;
    std::function<void(QPDF&)> sign;
    std::string before_header;
    bool updated;
  } cases[] = {
      {"a field of the form", form_field, "", true},
      {"a field only a widget leads to", unlisted_field, "", true},
      {"usage rights", usage_rights, "", true},
      {"bytes before the header", form_field, "junk\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixtures::build_pdf(dir.file("made.pdf"), {{.contents = {kDrawing}}}, {.extend = c.sign});
    const std::string in = c.before_header + read_file(dir.file("made.pdf"));
    fixtures::write_file(dir.file("in.pdf"), in);
    auto run = fixtures::run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string out = read_file(dir.file("out.pdf"));
    EXPECT_EQ(starts_with(out, in), c.updated);
    EXPECT_EQ(fixtures::run_shell("qpdf --check '" + dir.file("out.pdf") + "' 2>&1").status, 0);
  }
}

// Without a signature, a file with pages to turn is written anew, as ever.
TEST(Signed, UnsignedFilesAreWrittenAnew) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), {{.contents = {kDrawing}}});
  auto run = fixtures::run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string in = read_file(dir.file("in.pdf")), out = read_file(dir.file("out.pdf"));
  EXPECT_FALSE(starts_with(out, in.substr(0, in.rfind("xref"))));
  EXPECT_EQ(out.find("/Prev"), std::string::npos);
}

}  // namespace
