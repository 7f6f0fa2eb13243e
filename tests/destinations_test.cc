// Bookmarks, links, named destinations and the opening view lead to the
// same spot of a turned page as before.
#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "destinations.h"
#include "fixtures.h"

namespace {

using fixtures::TempDir;
using Handle = QPDFObjectHandle;

// Page 1 is 842 x 595 and turns (y1 = 595), page 2 is portrait and stays,
// page 3 is [10 20 852 615] and turns (y1 = 615).
const std::vector<fixtures::PageShape> kPages = {
    {}, {.mediabox = "[0 0 595 842]"}, {.mediabox = "[10 20 852 615]"}};

// Destinations of every kind, in every place one can be kept. In the text
// given to `parse`, P1, P2 and P3 stand for the pages.
void add_destinations(QPDF& pdf) {
  auto kids = pdf.getRoot().getKey("/Pages").getKey("/Kids");
  auto parse = [&](std::string text) {
    for (int i = 0; i < 3; ++i) {
      const std::string name = std::string("P").append(std::to_string(i + 1));
      for (size_t at; (at = text.find(name)) != std::string::npos;) {
        text.replace(at, name.size(), kids.getArrayItem(i).unparse());
      }
    }
    return pdf.makeIndirectObject(Handle::parse(&pdf, text));
  };
  auto page = [&](int i) { return kids.getArrayItem(i - 1); };

  // An outline of three levels.
  auto outlines = parse("<< /Type /Outlines /Count 3 >>");
  auto top = parse("<< /Title (one) /Dest [P1 /XYZ 100 500 0] >>");
  auto middle = parse("<< /Title (two) /A << /S /GoTo /D [P1 /FitH 500] >> >>");
  auto bottom = parse("<< /Title (three) /Dest [P2 /XYZ 100 500 0] >>");
  outlines.replaceKey("/First", top);
  outlines.replaceKey("/Last", top);
  top.replaceKey("/Parent", outlines);
  top.replaceKey("/First", middle);
  top.replaceKey("/Last", middle);
  middle.replaceKey("/Parent", top);
  middle.replaceKey("/First", bottom);
  middle.replaceKey("/Last", bottom);
  bottom.replaceKey("/Parent", middle);
  pdf.getRoot().replaceKey("/Outlines", outlines);

  // One destination object, shared by links on both kinds of page.
  auto shared = parse("[P1 /XYZ 200 400 1.5]");
  auto link = [&](const std::string& entries) {
    return parse("<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] " + entries + " >>");
  };
  auto on_turned =
      link("/A << /S /GoTo /D [P1 /Fit] >> /AA << /E << /S /GoTo /D [P1 /FitBV null] >> >>");
  auto on_turned_shared = link("");
  on_turned_shared.replaceKey("/Dest", shared);
  auto on_portrait_shared = link("");
  on_portrait_shared.replaceKey("/Dest", shared);
  // A widget on page 1 whose parent field has a GoTo among its actions.
  auto field = parse("<< /FT /Tx /T (f) /AA << /K << /S /GoTo /D [P1 /XYZ 10 20 1] >> >> >>");
  auto widget = parse("<< /Type /Annot /Subtype /Widget /Rect [100 100 200 120] >>");
  widget.replaceKey("/Parent", field);
  widget.replaceKey("/P", page(1));
  field.replaceKey("/Kids", Handle::newArray({widget}));
  pdf.getRoot().replaceKey("/AcroForm", parse("<< /Fields [] >>"));
  pdf.getRoot().getKey("/AcroForm").replaceKey("/Fields", Handle::newArray({field}));
  page(1).replaceKey("/Annots", Handle::newArray({on_turned, on_turned_shared, widget}));
  // A widget on page 3 whose field is missing from /Fields.
  auto unlisted = parse("<< /FT /Tx /T (u) /AA << /K << /S /GoTo /D [P3 /XYZ 30 400 0] >> >> >>");
  auto unlisted_widget = parse("<< /Type /Annot /Subtype /Widget /Rect [100 100 200 120] >>");
  unlisted_widget.replaceKey("/Parent", unlisted);
  unlisted_widget.replaceKey("/P", page(3));
  unlisted.replaceKey("/Kids", Handle::newArray({unlisted_widget}));
  page(3).replaceKey("/Annots", Handle::newArray({unlisted_widget}));
  pdf.getRoot().replaceKey("/AA", parse("<< /WC << /S /GoTo /D [P1 /FitH 100] >> >>"));
  page(1).replaceKey("/AA", parse("<< /O << /S /GoTo /D [P1 /XYZ null 300 null] >> >>"));
  page(2).replaceKey(
      "/Annots",
      Handle::newArray({
          link("/Dest [P1 /FitV 120]"),
          link("/A << /S /GoTo /D [P3 /FitR 10 20 300 400] "
               "/Next [<< /S /GoTo /D [P1 /FitBH 400] >> << /S /GoTo /D [P2 /FitBH 400] >>] >>"),
          on_portrait_shared,
          link("/Dest [P1 /XYZ (left) 5 0]"),
          // Another file's page: not ours, even where it names one of ours.
          link("/A << /S /GoToR /F (other.pdf) /D [P1 /FitH 500] >>"),
      }));

  pdf.getRoot().replaceKey("/Dests",
                           parse("<< /one [P1 /FitH null] /two << /D [P3 /XYZ 0 615 0] >> >>"));
  auto leaf_a =
      parse("<< /Limits [(a) (b)] /Names [(a) [P1 /FitB] (b) << /D [P1 /XYZ 842 0 null] >>] >>");
  auto leaf_c = parse("<< /Limits [(c) (c)] /Names [(c) [P2 /FitH 5]] >>");
  auto tree = parse("<< >>");
  tree.replaceKey("/Kids", Handle::newArray({leaf_a, leaf_c}));
  pdf.getRoot().replaceKey("/Names", Handle::newDictionary({{"/Dests", tree}}));
  pdf.getRoot().replaceKey("/OpenAction", parse("<< /S /GoTo /D [P1 /FitH 595] >>"));
}

TEST(Destinations, LeadToTheSameSpotOfTheTurnedPage) {
  TempDir dir;
  fixtures::build_pdf(dir.file("in.pdf"), kPages, {.extend = add_destinations});
  auto run = fixtures::run_tool({dir.file("in.pdf"), dir.file("out.pdf")});
  ASSERT_EQ(run.status, 0) << run.out;

  const std::map<std::string, std::string> expected = {
      {"outline 0 /Dest", "[P1 /XYZ 95 100 0]"},
      {"outline 0.0 /A /D", "[P1 /FitV 95]"},
      {"outline 0.0.0 /Dest", "[P2 /XYZ 100 500 0]"},
      {"page 1 /AA /O /D", "[P1 /XYZ 295 null null]"},
      {"page 1 annot 0 /A /D", "[P1 /Fit]"},
      {"page 1 annot 0 /AA /E /D", "[P1 /FitBH null]"},
      {"page 1 annot 1 /Dest", "[P1 /XYZ 195 200 1.5]"},
      {"page 1 annot 2 /Parent /AA /K /D", "[P1 /XYZ 575 10 1]"},  // the field below
      {"page 3 annot 0 /Parent /AA /K /D", "[P3 /XYZ 215 30 0]"},
      {"catalog /AA /WC /D", "[P1 /FitV 495]"},
      {"page 2 annot 0 /Dest", "[P1 /FitH 120]"},
      {"page 2 annot 1 /A /D", "[P3 /FitR 215 10 595 300]"},
      {"page 2 annot 1 /A /Next 0 /D", "[P1 /FitBV 195]"},
      {"page 2 annot 1 /A /Next 1 /D", "[P2 /FitBH 400]"},
      {"page 2 annot 2 /Dest", "[P1 /XYZ 195 200 1.5]"},  // the shared one, turned once
      {"page 2 annot 3 /Dest", "[P1 /XYZ (left) 5 0]"},
      {"field 0 /AA /K /D", "[P1 /XYZ 575 10 1]"},
      {"/Dests /one", "[P1 /FitV null]"},
      {"/Dests /two /D", "[P3 /XYZ 0 0 0]"},
      {"names (a)", "[P1 /FitB]"},
      {"names (b) /D", "[P1 /XYZ 595 842 null]"},
      {"names (c)", "[P2 /FitH 5]"},
      {"/OpenAction /D", "[P1 /FitV 0]"},
  };
  QPDF pdf;
  pdf.processFile(dir.file("out.pdf").c_str());
  std::map<std::string, std::string> found;
  for (auto& [path, dest] : destinations::all(pdf)) found[path] = destinations::text(pdf, dest);
  EXPECT_EQ(found, expected);
  auto other_file = QPDFPageDocumentHelper(pdf)
                        .getAllPages()
                        .at(1)
                        .getObjectHandle()
                        .getKey("/Annots")
                        .getArrayItem(4)
                        .getKey("/A")
                        .getKey("/D");
  EXPECT_EQ(destinations::text(pdf, other_file), "[P1 /FitH 500]");

  // Turned back, every destination is the input's.
  EXPECT_EQ(destinations::expect_turned(dir.file("in.pdf"), dir.file("out.pdf")), 20);
}

}  // namespace
