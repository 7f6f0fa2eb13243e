/*
 * Pins the exact printed text of each failure kind, the escaping of special bytes, and the path
 * and reason of a system error.
 */
#include "failure.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace uprightify {
namespace {

TEST(PrintedForm, KindsAndEscapes) {
  struct Case {
    // Texts holding a null byte need an explicit length, or the string would end there: 5 covers
    // "nul", the null and "x".
    Failed failure;
    // Raw literals, so each backslash here is one the output must contain.
    const char* printed;
  } cases[] = {
      {Failure("File is encrypted."), R"(Failure("File is encrypted."))"},
      {PdfError("in.pdf: No such file or directory"),
       R"(Pdf.PDFError("in.pdf: No such file or directory"))"},
      {SysError("out.pdf: No space left on device"),
       R"(Sys_error("out.pdf: No space left on device"))"},
      {Failed(FailureKind::kOutOfMemory, "ignored"), "Out of memory"},
      {PdfError("a\"b\\c"), R"(Pdf.PDFError("a\"b\\c"))"},
      {PdfError("\n\t\r\b"), R"(Pdf.PDFError("\n\t\r\b"))"},
      // Other control bytes, DEL and UTF-8 as three decimal digits.
      {PdfError(std::string("\x01\x7f", 2)), R"(Pdf.PDFError("\001\127"))"},
      {PdfError("caf\xc3\xa9.pdf"), R"(Pdf.PDFError("caf\195\169.pdf"))"},
      {PdfError(std::string("nul\0x", 5)), R"(Pdf.PDFError("nul\000x"))"},
      {PdfError(" ~'"), R"(Pdf.PDFError(" ~'"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_form(c.failure), c.printed);
  }
}

TEST(SystemText, PathThenReason) {
  // The reasons are strerror's own wording, so these expectations depend on the C library's
  // messages.
  EXPECT_EQ(system_text("in.pdf", ENOENT), "in.pdf: No such file or directory");
  EXPECT_EQ(system_text("d/o.pdf", ENOSPC), "d/o.pdf: No space left on device");
}

}  // namespace
}  // namespace uprightify
