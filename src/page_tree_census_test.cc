/*
 * Writes small damaged page trees into an empty document in memory, and checks what take_census
 * counts in them and then what set_page_counts writes. Tree turns the text of each case into
 * objects that can refer to each other, even in a loop. The test does not ask QPDF for its page
 * list, so the census meets the damage as written.
 */
#include "page_tree_census.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A document whose page tree's root has `kids`, written as PDF with `N`
// standing for the number of the Nth of `objects`; 99 0 R is missing.
struct Tree {
  QPDF pdf;
  std::vector<QPDFObjectHandle> objects;

  Tree(const std::string& kids, const std::vector<std::string>& texts) {
    pdf.emptyPDF();
    // Numbered first, so that the objects can refer to each other.
    for (size_t i = 0; i < texts.size(); ++i) {
      objects.push_back(pdf.makeIndirectObject(QPDFObjectHandle::newNull()));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      // The object keeps its number, so the handles in `objects` now read as the parsed text.
      pdf.replaceObject(objects[i].getObjGen(), parse(texts[i]));
    }
    pdf.getRoot().getKey("/Pages").replaceKey("/Kids", parse(kids));
  }

  // Writes each @N as a reference, such as "3 0 R", before QPDF parses the text. Names are matched
  // as plain text, @1 also at the front of @10, so a case keeps to indexes of one digit.
  QPDFObjectHandle parse(std::string text) {
    for (size_t i = 0; i < objects.size(); ++i) {
      const std::string name = std::string("@").append(std::to_string(i));
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), std::to_string(objects[i].getObjectID()) + " 0 R");
      }
    }
    return QPDFObjectHandle::parse(&pdf, text);
  }

  long long count(QPDFObjectHandle node) { return node.getKey("/Count").getIntValue(); }
};

// In the first case node @0 holds two pages and the missing 99 0 R, and the root adds page @1 and
// the font: 3 pages, 2 lost. Page @1 counts under both parents, since only nodes are remembered as
// walked.
TEST(PageTreeCensus, CountsPagesAndLostKidsAndSetsCounts) {
  const std::string page = "<< /Type /Page >>";
  struct Case {
    const char* name;
    std::string kids;
    std::vector<std::string> objects;
    size_t pages, lost;
    std::vector<long long> counts;  // afterwards: the root's, then the nodes' among `objects`
    std::vector<size_t> nodes;
  } cases[] = {
      {"nested, with a kid missing and one that is a font",
       "[@0 @1 @2]",
       {"<< /Type /Pages /Count 7 /Kids [@1 99 0 R << /Type /Page >>] >>", page,
        "<< /Type /Font /Subtype /Type1 >>"},
       3,
       2,
       {3, 2},
       {0}},
      {"a page without /Type, a node without kids, a kid that is a number",
       "[<< /MediaBox [0 0 1 1] >> << /Type /Pages >> 5]",
       {},
       1,
       1,
       {1},
       {}},
      {"a node reached twice is walked once",
       "[@0 @0]",
       {"<< /Type /Pages /Kids [@1] >>", page},
       1,
       0,
       {1, 1},
       {0}},
      {"a node that holds itself",
       "[@0]",
       {"<< /Type /Pages /Kids [@0 @1] >>", page},
       1,
       0,
       {1, 1},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.kids, c.objects);
    const auto census = uprightify::take_census(tree.pdf);
    EXPECT_EQ(census.pages, c.pages);
    EXPECT_EQ(census.lost, c.lost);
    uprightify::set_page_counts(tree.pdf);
    std::vector<long long> counts = {tree.count(tree.pdf.getRoot().getKey("/Pages"))};
    // A node written without /Count, as in the last two cases, has one by now.
    for (size_t node : c.nodes) counts.push_back(tree.count(tree.objects[node]));
    EXPECT_EQ(counts, c.counts);
  }
}

}  // namespace
