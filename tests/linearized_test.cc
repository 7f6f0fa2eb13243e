// Fast web view is kept: a linearized input whose pages turn comes out
// linearized (the first page's objects and the hint tables first), also
// where its linearization no longer holds, and draws as the input turned.
// A file that is not linearized comes out as one that is not.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "fixtures.h"
#include "render_compare.h"

namespace {

using fixtures::kDrawing;
using fixtures::read_file;
using fixtures::TempDir;

const fixtures::PageShape kLandscape = {.contents = {kDrawing}};
const fixtures::PageShape kPortrait = {.mediabox = "[0 0 595 842]", .contents = {kDrawing}};

// What pdfinfo says: whether a viewer may show the first page early.
bool optimized(const std::string& pdf) {
  const std::string info = fixtures::run_shell("pdfinfo '" + pdf + "' 2>&1").out;
  const size_t line = info.find("\nOptimized:");
  return line != std::string::npos &&
         info.substr(line, info.find('\n', line + 1) - line).find("yes") != std::string::npos;
}

// What qpdf --check-linearization says, where it finds anything amiss.
std::string linearization_errors(const std::string& pdf) {
  auto check = fixtures::run_shell("qpdf --check-linearization '" + pdf + "' 2>&1");
  if (check.status == 0 && check.out.find(": no linearization errors") != std::string::npos) {
    return "";
  }
  if (!check.out.empty()) return check.out;
  std::string status = "exit status ";
  return status.append(std::to_string(check.status));
}

bool has_object_streams(const std::string& pdf) {
  return read_file(pdf).find("/ObjStm") != std::string::npos;
}

// Every page shares the first page's drawing, as page tools leave it.
void share_first_drawing(QPDF& pdf) {
  auto kids = pdf.getRoot().getKey("/Pages").getKey("/Kids");
  auto drawing = kids.getArrayItem(0).getKey("/Contents");
  for (auto& page : kids.aitems()) page.replaceKey("/Contents", drawing);
}

// An update appended, as an editor saves: a newer copy of the second
// page, landscape now. The file is no longer linearized as it stands.
void append_landscape_second_page(const std::string& path) {
  std::string bytes = read_file(path);
  QPDF pdf;
  pdf.processFile(path.c_str());
  auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(1).getObjectHandle();
  page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 842 595]"));
  const long prev = std::stol(bytes.substr(bytes.rfind("startxref") + 9));
  const QPDFObjGen og = page.getObjGen();
  const size_t offset = bytes.size() + 1;
  bytes.append("\n").append(og.unparse(' ')).append(" obj\n");
  bytes.append(page.unparseResolved()).append("\nendobj\n");
  const size_t xref = bytes.size();
  char entry[32];
  std::snprintf(entry, sizeof entry, "%010zu %05d n \n", offset, og.getGen());
  bytes.append("xref\n").append(std::to_string(og.getObj())).append(" 1\n").append(entry);
  bytes.append("trailer\n<< /Size ").append(pdf.getTrailer().getKey("/Size").unparse());
  bytes.append(" /Root ").append(pdf.getRoot().unparse());
  bytes.append(" /Prev ").append(std::to_string(prev));
  bytes.append(" >>\nstartxref\n").append(std::to_string(xref)).append("\n%%EOF\n");
  fixtures::write_file(path, bytes);
}

// The linearization dictionary sends readers a few bytes past the hint
// stream; the file reads as it did.
void misplace_hints(const std::string& path) {
  std::string bytes = read_file(path);
  const size_t hints = bytes.find("/H [ ");
  ASSERT_NE(hints, std::string::npos);
  const size_t offset = hints + 5;
  const size_t digits = bytes.find(' ', offset) - offset;
  const std::string wrong = std::to_string(std::stol(bytes.substr(offset, digits)) + 3);
  ASSERT_EQ(wrong.size(), digits);
  bytes.replace(offset, digits, wrong);
  fixtures::write_file(path, bytes);
}

TEST(Linearized, TurnedPagesKeepFastWebView) {
  struct Case {
    const char* name;
    std::vector<fixtures::PageShape> pages;
    fixtures::Options options;
    std::string qpdf_options;                        // of `qpdf --linearize`
    std::function<void(const std::string&)> damage;  // to the linearized file
  } cases[] = {
      {"landscape first page", {kLandscape, kPortrait, kLandscape}},
      {"landscape page further in", {kPortrait, kPortrait, kLandscape, kPortrait}},
      {"object streams", {kLandscape, kPortrait, kLandscape}, {.object_streams = true}},
      {"drawing shared between pages",
       {kLandscape, kLandscape, kPortrait, kLandscape},
       {.extend = share_first_drawing}},
      // Not spliced but compressed by the writer, one page mended where a
      // restore too many would undo the turn.
      {"uncompressed drawing",
       {kLandscape, {.contents = {kDrawing + " Q Q"}}, kPortrait},
       {},
       "--stream-data=uncompress"},
      {"updated since", {kLandscape, kPortrait, kPortrait}, {}, "", append_landscape_second_page},
      {"hints not where they are said to be", {kPortrait, kLandscape}, {}, "", misplace_hints},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string plain = dir.file("plain.pdf"), in = dir.file("in.pdf");
    fixtures::build_pdf(plain, c.pages, c.options);
    auto made = fixtures::run_shell("qpdf --linearize " + c.qpdf_options + " '" + plain + "' '" +
                                    in + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    if (c.damage) {
      c.damage(in);
      EXPECT_NE(linearization_errors(in), "");
    } else {
      ASSERT_EQ(linearization_errors(in), "");
    }

    const std::string out = dir.file("out.pdf");
    auto run = fixtures::run_tool({in, out});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(optimized(out));
    EXPECT_EQ(linearization_errors(out), "");
    EXPECT_EQ(has_object_streams(out), c.options.object_streams);
    for (const std::string renderer : {"pdftoppm", "mutool"}) {
      SCOPED_TRACE(renderer);
      EXPECT_TRUE(
          render::all_pages_match(render::compare_documents(in, out, render::kLongSide, renderer)));
    }

    // The same pages, never linearized, come out as they went.
    run = fixtures::run_tool({plain, dir.file("plain-out.pdf")});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(optimized(dir.file("plain-out.pdf")));
  }
}

}  // namespace
