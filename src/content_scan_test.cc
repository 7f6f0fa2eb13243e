#include "content_scan.h"

#include <gtest/gtest.h>

namespace uprightify {
namespace {

struct Case {
  const char* content;
  StackUse use;
  const char* rebalanced;  // nullptr: unchanged
};

const Case kCases[] = {
    {"q 1 0 0 1 5 5 cm 0 0 m S Q", {}, nullptr},
    {"", {}, nullptr},
    {"0 0 m S Q q Q", {true, {8}, 0}, "0 0 m S  q Q"},
    {"Q\nQ", {true, {0, 2}, 0}, "\n"},
    {"q q 0 g", {true, {}, 2}, "q q 0 g\nQ\nQ"},
    {"q Q Q q", {true, {4}, 1}, "q Q  q\nQ"},
    // Not operators: strings, escapes, nested parentheses, comments, hex
    // strings, names, dictionaries and longer words.
    {"(Q) Tj (a\\) Q) Tj (x(Q)y) Tj", {}, nullptr},
    {"% Q in a comment\r0 g", {}, nullptr},
    {"<51> Tj /Q gs /P <</MCID 0 /Q 1>> BDC EMC QQ Qq", {}, nullptr},
    {"(Q)Q", {true, {3}, 0}, "(Q)"},
    {"[(Q)]TJ Q", {true, {8}, 0}, "[(Q)]TJ "},
    {"<</A<</B 1>>>>BDC Q EMC", {true, {18}, 0}, "<</A<</B 1>>>>BDC  EMC"},
    // Found by fuzzing: QPDF reads a vertical tab as white space.
    {"\vQ", {true, {1}, 0}, "\v"},
};

TEST(StackUse, FindsTheOperatorsOnly) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    QuickStackScanner quick;
    quick.feed(c.content);
    EXPECT_EQ(quick.finish(), c.use);
    EXPECT_EQ(careful_stack_use(c.content), c.use);
    EXPECT_EQ(rebalanced(c.content, stack_use(c.content)), c.rebalanced ? c.rebalanced : c.content);
  }
}

TEST(StackUse, QuickScanReadsAnyPieces) {
  for (const auto& c : kCases) {
    std::string content = c.content;
    QuickStackScanner bytewise;
    for (char ch : content) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.finish(), c.use) << content;
  }
}

TEST(StackUse, InlineImagesAreReadByQpdf) {
  // Image data holding " Q " must not count; QPDF finds the real EI.
  const std::string image = "q BI /W 4 /H 1 /BPC 8 /CS /G ID \x01 Q \x02 EI Q Q";
  QuickStackScanner quick;
  quick.feed(image);
  EXPECT_FALSE(quick.finish().certain);
  EXPECT_EQ(stack_use(image), (StackUse{true, {image.size() - 1}, 0}));
  // No EI at all: the content cannot be read for sure and stays as it is.
  const std::string broken = "BI /W 4 /H 1 ID \x01 Q Q";
  EXPECT_FALSE(stack_use(broken).certain);
  EXPECT_EQ(rebalanced(broken, stack_use(broken)), broken);
}

TEST(StackUse, MalformedContentIsUncertain) {
  for (const char* content : {"(unterminated Q", ") Q", "<5G> Q", "> Q", "<51"}) {
    SCOPED_TRACE(content);
    QuickStackScanner quick;
    quick.feed(content);
    EXPECT_FALSE(quick.finish().certain);
    EXPECT_EQ(rebalanced(content, stack_use(content)), content);
  }
}

}  // namespace
}  // namespace uprightify
