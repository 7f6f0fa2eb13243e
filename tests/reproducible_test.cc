// The same input gives the same output, byte for byte, whatever the
// output is called, wherever it goes, whenever and on how many cores the
// tool runs; and the file identifier tells inputs apart.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <qpdf/QUtil.hh>

#include "fixtures.h"

namespace {

using fixtures::kDrawing;
using fixtures::read_file;
using fixtures::TempDir;

// A one-page file written by hand, with the trailer entries `extra`.
std::string one_page(const std::string& box, const std::string& drawing,
                     const std::string& extra = "") {
  return fixtures::raw_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox " + box + " /Contents 4 0 R >>",
       "<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "\nendstream"},
      extra);
}

// QPDF's clock has whole seconds: runs a second apart would differ if
// the clock went into the output.
void wait_for_the_next_second() {
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) ::usleep(10000);
}

// The trailer's /ID of `path`, both halves in hex.
std::pair<std::string, std::string> identifier_of(const std::string& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  auto id = pdf.getTrailer().getKey("/ID");
  EXPECT_TRUE(id.isArray() && id.getArrayNItems() == 2) << path;
  return {QUtil::hex_encode(id.getArrayItem(0).getStringValue()),
          QUtil::hex_encode(id.getArrayItem(1).getStringValue())};
}

// Every way the tool writes, each converted twice: into one folder, and a
// second later into another under another name, on one core only.
TEST(Reproducible, SameInputSameBytes) {
  TempDir dir;
  std::vector<fixtures::PageShape> pages(24, {.contents = {kDrawing}});
  pages[5].mediabox = "[0 0 595 842]";
  fixtures::build_pdf(dir.file("rewritten.pdf"), pages);
  fixtures::build_pdf(dir.file("objstm.pdf"), pages, {.object_streams = true});
  fixtures::write_file(dir.file("no-id.pdf"), one_page("[0 0 842 595]", kDrawing));
  const std::string bytes = read_file(dir.file("rewritten.pdf"));
  fixtures::write_file(dir.file("repaired.pdf"),
                       bytes.substr(0, bytes.rfind("startxref")) + "startxref\n999999\n%%EOF\n");
  const std::string raw = one_page("[0 0 842 595]", kDrawing);
  fixtures::write_file(dir.file("no-trailer.pdf"), raw.substr(0, raw.rfind("xref")));
  ASSERT_EQ(fixtures::run_shell("qpdf --linearize '" + dir.file("rewritten.pdf") + "' '" +
                                dir.file("linearized.pdf") + "'")
                .status,
            0);
  fixtures::build_pdf(dir.file("to-sign.pdf"),
                      {{.contents = {kDrawing}}, {.mediabox = "[0 0 595 842]"}});
  fixtures::Signer::get().sign(dir.file("to-sign.pdf"), dir.file("signed.pdf"));
  fixtures::build_pdf(dir.file("portrait.pdf"), {{.mediabox = "[0 0 595 842]"}});

  const std::vector<std::string> inputs = {"rewritten",  "objstm",     "no-id",  "repaired",
                                           "no-trailer", "linearized", "signed", "portrait"};
  mkdir(dir.file("one").c_str(), 0755);
  mkdir(dir.file("two").c_str(), 0755);
  for (const auto& name : inputs) {
    auto run = fixtures::run_tool({dir.file(name + ".pdf"), dir.file("one/" + name + ".pdf")});
    ASSERT_EQ(run.status, 0) << name << ": " << run.out;
  }
  wait_for_the_next_second();
  for (const auto& name : inputs) {
    SCOPED_TRACE(name);
    auto run = fixtures::run_program({"/usr/bin/taskset", "-c", "0", UPRIGHTIFY_BIN,
                                      dir.file(name + ".pdf"), dir.file("two/other-name.pdf")});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(read_file(dir.file("one/" + name + ".pdf")) ==
                read_file(dir.file("two/other-name.pdf")));
  }
}

// Inputs converted within one second: every output's identifier is its
// input's, and only its input's.
TEST(Reproducible, IdentifiersTellInputsApart) {
  TempDir dir;
  const std::string own_id =
      "/ID [<00112233445566778899aabbccddeeff> <ffeeddccbbaa99887766554433221100>]";
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"wide", one_page("[0 0 842 595]", kDrawing)},
      {"wider", one_page("[0 0 900 595]", kDrawing)},
      {"own-id", one_page("[0 0 842 595]", kDrawing, own_id)},
      {"own-id-other-drawing", one_page("[0 0 842 595]", "0 0 m 5 5 l S", own_id)},
  };
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& [name, bytes] : inputs) {
    fixtures::write_file(dir.file(name + ".pdf"), bytes);
    auto run = fixtures::run_tool({dir.file(name + ".pdf"), dir.file(name + ".out.pdf")});
    ASSERT_EQ(run.status, 0) << name << ": " << run.out;
    ids.push_back(identifier_of(dir.file(name + ".out.pdf")));
  }
  // Without an identifier of their own, outputs get a whole one, as a new
  // file does: both halves alike, and unlike any other input's.
  EXPECT_EQ(ids[0].first, ids[0].second);
  EXPECT_EQ(ids[1].first, ids[1].second);
  EXPECT_NE(ids[0].first, ids[1].first);
  // With one, the first half stays; the second is new, and each input's own.
  for (const auto& id : {ids[2], ids[3]}) {
    EXPECT_EQ(id.first, "00112233445566778899aabbccddeeff");
    EXPECT_NE(id.second, "ffeeddccbbaa99887766554433221100");
  }
  EXPECT_NE(ids[2].second, ids[3].second);
  EXPECT_NE(ids[0].second, ids[2].second);
  // None is QPDF's placeholder for them.
  for (const auto& id : ids) EXPECT_NE(id.second, "31415926535897932384626433832795");
}

}  // namespace
