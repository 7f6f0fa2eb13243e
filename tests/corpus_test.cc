// Every real-world file in the corpus either converts into a file that
// QPDF's checker accepts, or fails cleanly with nothing left behind.
#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "content_scan.h"
#include "destinations.h"
#include "fixtures.h"
#include "pdf_numbers.h"
#include "read_pdf.h"
#include "render_compare.h"
#include "turned_content.h"

namespace {

namespace fs = std::filesystem;

// Where there is no corpus, one empty name stands for it, and the tests
// say they are skipped.
const char kNoCorpus[] = "";

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  if (!fs::is_directory(CORPUS_DIR)) return {kNoCorpus};
  for (auto& entry : fs::recursive_directory_iterator(CORPUS_DIR)) {
    if (entry.path().extension() == ".pdf") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// qpdf --check: 0 clean, 3 warnings only, 2 errors.
int qpdf_check(const std::string& path) {
  return fixtures::run_shell("qpdf --check '" + path + "' > /dev/null 2>&1").status;
}

// Each turned page's one content stream, decoded by QPDF, is the turn,
// the page's own drawing as it was (less any restore that would undo the
// turn), and the restore: however the stream was put together.
void expect_turned_content(const std::string& input, const std::string& output) {
  // The input as the tool reads it: QPDF 12 alone cannot read some as they
  // stand (objects numbered beyond a third of the file's size).
  const uprightify::Document before = uprightify::read_pdf(input);
  QPDF after;
  after.processFile(output.c_str());
  auto old_pages = QPDFPageDocumentHelper(before.pdf()).getAllPages();
  auto new_pages = QPDFPageDocumentHelper(after).getAllPages();
  ASSERT_EQ(old_pages.size(), new_pages.size());
  for (size_t i = 0; i < old_pages.size(); ++i) {
    auto box = uprightify::mediabox_to_tuple(old_pages[i].getAttribute("/MediaBox", false));
    if (!uprightify::is_landscape(box)) continue;
    const std::string drawing = uprightify::joined_content(old_pages[i].getPageContents());
    const std::string expected = fixtures::turn_prefix(box.y1) +
                                 uprightify::rebalanced(drawing, uprightify::stack_use(drawing)) +
                                 uprightify::kSuffix;
    auto streams = new_pages[i].getPageContents();
    ASSERT_EQ(streams.size(), 1u) << "page " << i + 1;
    EXPECT_TRUE(expected == fixtures::page_content(new_pages[i])) << "page " << i + 1;
  }
}

// The output has as many pages as readers other than the tool find in the
// input: a recovery that loses a page, or takes in one too many, fails
// here, where the tool's own reading of the input would agree with it.
void expect_pages_kept(const std::string& input, const std::string& output) {
  const auto expected = fixtures::independent_page_count(input);
  ASSERT_TRUE(expected) << "no two readers other than the tool agree on the input's pages";
  QPDF after;
  after.processFile(output.c_str());
  EXPECT_EQ(QPDFPageDocumentHelper(after).getAllPages().size(), *expected);
}

// The count the corpus is held against: a page tree whose /Count says
// other than its pages gives none, however many readers repeat it, and a
// damaged file gives the count poppler and MuPDF both repair it to.
TEST(IndependentPageCount, OnlyWhatReadersAgreeOn) {
  auto two_kids = [](const std::string& count) {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>";
    return fixtures::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count " + count + " >>", page,
                              page});
  };
  std::string xref_misplaced = two_kids("2");
  // One byte set in place: GCC 12 at -O3 takes std::string::replace here
  // for an overlapping copy (-Wrestrict), which it is not.
  xref_misplaced[xref_misplaced.rfind("startxref") + 10] = '9';
  const struct {
    const char* name;
    std::string bytes;
    std::optional<size_t> pages;
  } cases[] = {
      {"sound", two_kids("2"), 2},
      {"startxref pointing past the table", xref_misplaced, 2},
      {"/Count under its pages", two_kids("1"), std::nullopt},
      {"/Count over its pages", two_kids("3"), std::nullopt},
      {"no PDF", "%PDF-1.7\n", std::nullopt},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::write_file(dir.file("in.pdf"), c.bytes);
    EXPECT_EQ(fixtures::independent_page_count(dir.file("in.pdf")), c.pages);
  }
}

class Corpus : public testing::TestWithParam<std::string> {};

void skip_without_corpus(const std::string& file) {
  if (file == kNoCorpus) GTEST_SKIP() << "no corpus of real-world PDFs at " << CORPUS_DIR;
}

TEST_P(Corpus, ConvertsOrFailsCleanly) {
  const std::string input = GetParam();
  skip_without_corpus(input);
  if (IsSkipped()) return;
  fixtures::TempDir dir;
  const std::string output = dir.file("out.pdf");
  auto run = fixtures::run_tool({input, output});
  if (run.status == 0) {
    EXPECT_EQ(run.out, "");
    const int before = qpdf_check(input), after = qpdf_check(output);
    EXPECT_NE(after, 2) << "output rejected by qpdf --check";
    if (before == 0) {
      EXPECT_EQ(after, 0) << "input was clean, output has warnings";
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.pdf"});
    expect_pages_kept(input, output);
    expect_turned_content(input, output);
    RecordProperty("destinations_into_turned_pages",
                   std::to_string(destinations::expect_turned(input, output)));
    size_t pages = 0, turned = 0, matched = 0;
    for (const auto& page : render::compare_documents(input, output)) {
      ++pages;
      turned += page.turned;
      matched += page.turned && page.difference.acceptable();
      EXPECT_TRUE(page.difference.acceptable())
          << "page " << page.page << (page.turned ? " (turned)" : "") << ": "
          << page.difference.differing << " of " << page.difference.total << " pixels differ"
          << (page.difference.same_size ? "" : ", sizes differ");
    }
    RecordProperty("pages", std::to_string(pages));
    RecordProperty("turned_pages", std::to_string(turned));
    RecordProperty("turned_pages_matching", std::to_string(matched));
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("Failed:\n", 0), 0u) << run.out;
    EXPECT_TRUE(dir.entries().empty()) << "a failed run left files behind";
  }
}

// The turned/ files are the sample-files/ documents turned a quarter turn
// clockwise by another tool; the pages that come out landscape must turn
// back into the originals. (Square pages, and pages left portrait with a
// /Rotate, are not the tool's to turn.)
std::vector<std::string> turned_files() {
  std::vector<std::string> files;
  for (const auto& file : corpus_files()) {
    if (fs::path(file).parent_path().filename() == "turned") files.push_back(file);
  }
  if (files.empty()) files.push_back(kNoCorpus);
  return files;
}

std::string original_of(const std::string& turned) {
  std::string name = fs::path(turned).filename().string();
  name.replace(name.find(".turned.pdf"), std::string::npos, ".pdf");
  return (fs::path(turned).parent_path().parent_path() / "sample-files" / name).string();
}

class TurnedBack : public testing::TestWithParam<std::string> {};

TEST_P(TurnedBack, LooksLikeTheOriginal) {
  skip_without_corpus(GetParam());
  if (IsSkipped()) return;
  fixtures::TempDir dir;
  auto run = fixtures::run_tool({GetParam(), dir.file("out.pdf")});
  if (run.status != 0) GTEST_SKIP() << "does not convert: " << run.out;
  auto turned = render::compare_documents(GetParam(), dir.file("out.pdf"));
  for (const auto& page : render::compare_unturned(original_of(GetParam()), dir.file("out.pdf"))) {
    if (page.page == 0 || !turned.at(page.page - 1).turned) continue;
    EXPECT_TRUE(page.difference.acceptable())
        << "page " << page.page << ": " << page.difference.differing << " of "
        << page.difference.total << " pixels differ"
        << (page.difference.same_size ? "" : ", sizes differ");
  }
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  if (info.param == kNoCorpus) return "NoCorpus";
  std::string name = fs::path(info.param).parent_path().filename().string() + "_" +
                     fs::path(info.param).stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(corpus_files()), test_name);
INSTANTIATE_TEST_SUITE_P(Files, TurnedBack, testing::ValuesIn(turned_files()), test_name);

}  // namespace
