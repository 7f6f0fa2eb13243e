/*
 * Checks how numbers and boxes are read out of PDF objects, and how a matrix is written as a `cm`
 * operator. The reading tests run tables of cases through failure_of, which turns a thrown failure
 * into its text, so that one loop can compare both results and failures. The exact words matter,
 * as they also show which check came first.
 */
#include "pdf_numbers.h"

#include <optional>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "failure.h"

namespace uprightify {
namespace {

// The text of the tool's own failure, or nothing if the call succeeds.
template <typename F>
std::optional<std::string> failure_of(F call) {
  try {
    call();
  } catch (const Failed& f) {
    // The kind is checked beside the text, so a Failed of another kind fails the test even with
    // the right words. Exceptions that are no Failed pass through.
    EXPECT_EQ(f.kind(), FailureKind::kFailure);
    return f.text();
  }
  return std::nullopt;
}

TEST(PdfobjNumToFloat, NumbersAndEverythingElse) {
  QPDF pdf;
  pdf.emptyPDF();
  auto indirect = pdf.makeIndirectObject(QPDFObjectHandle::newInteger(7));
  struct Case {
    QPDFObjectHandle object;
    std::optional<double> value;  // nothing: fails with "Not a number."
  } cases[] = {
      {QPDFObjectHandle::newInteger(842), 842.0},
      {QPDFObjectHandle::newInteger(-3), -3.0},
      {QPDFObjectHandle::newReal("595.276"), 595.276},
      {QPDFObjectHandle::newReal("-.5"), -0.5},
      {QPDFObjectHandle::newNull(), std::nullopt},
      {QPDFObjectHandle::newBool(true), std::nullopt},
      {QPDFObjectHandle::newString("1"), std::nullopt},
      {QPDFObjectHandle::newName("/A4"), std::nullopt},
      {QPDFObjectHandle::newArray(), std::nullopt},
      {QPDFObjectHandle::newDictionary(), std::nullopt},
      {pdf.newStream("x"), std::nullopt},
      {indirect, 7.0},  // held by reference
      {pdf.makeIndirectObject(QPDFObjectHandle::newName("/A4")), std::nullopt},
      {pdf.getObject(99, 0), std::nullopt},  // dangling
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.object.unparse());
    // Keeps this 0 when the call throws, so it is compared only where a value is expected.
    double got = 0;
    auto failure = failure_of([&] { got = pdfobj_num_to_float(c.object); });
    if (c.value) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_DOUBLE_EQ(got, *c.value);
    } else {
      EXPECT_EQ(failure, "Not a number.");
    }
  }
}

TEST(MediaboxToTuple, ArraysAndFailures) {
  QPDF pdf;
  pdf.emptyPDF();
  auto ref = pdf.makeIndirectObject(QPDFObjectHandle::newInteger(0));
  // Parsed without a document, so these texts cannot hold references; the case with references
  // builds its array from `ref` instead.
  auto parse = [](const char* text) { return QPDFObjectHandle::parse(text); };
  struct Case {
    QPDFObjectHandle object;
    std::optional<Box> box;
    // Set just where `box` is empty: a case expects either a box or a failure.
    const char* failure;
  } cases[] = {
      {parse("[0 0 842 595]"), Box{0, 0, 842, 595}, nullptr},
      {parse("[842 595 0 0]"), Box{842, 595, 0, 0}, nullptr},  // not normalised
      {parse("[10.5 -20 850 615.25]"), Box{10.5, -20, 850, 615.25}, nullptr},
      {parse("[0 0 842 595 1]"), std::nullopt, "List does not have four items."},
      {parse("[0 0 842]"), std::nullopt, "List does not have four items."},
      {parse("[]"), std::nullopt, "List does not have four items."},
      // Elements are checked before the count.
      {parse("[0 0 842 595 /X]"), std::nullopt, "Not a number."},
      {parse("[/X]"), std::nullopt, "Not a number."},
      {QPDFObjectHandle::newArray({ref, ref, ref, ref}), Box{0, 0, 0, 0}, nullptr},
      {parse("/Letter"), std::nullopt, "Mediabox not found."},
      {parse("null"), std::nullopt, "Mediabox not found."},
      {QPDFObjectHandle(), std::nullopt, "Mediabox not found."},  // no box at all
  };
  for (auto& c : cases) {
    // A handle that was never set has no object to write out, so the trace names it by hand.
    SCOPED_TRACE(c.object.isInitialized() ? c.object.unparse() : "missing");
    Box got{};
    auto failure = failure_of([&] { got = mediabox_to_tuple(c.object); });
    if (c.box) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(got, *c.box);
    } else {
      // Compares the text, not the pointer; a call that succeeds leaves no text and fails here
      // too.
      EXPECT_EQ(failure, c.failure);
    }
  }
}

TEST(CmOperator, PlainDecimalsNeverExponents) {
  // The last number is a zero blurred by floating point, about -6.12e-17 times the top edge,
  // written with six decimals. For 595 that is -3.6e-14, which rounds to -0; for 1e12 it is large
  // enough to show, as -0.000061. Were it written with an exponent, a PDF reader could not read
  // it.
  EXPECT_EQ(cm_operator(quarter_turn_matrix(595)), "0 1 -1 0 595 -0 cm");
  EXPECT_EQ(cm_operator(quarter_turn_matrix(612.5)), "0 1 -1 0 612.5 -0 cm");
  EXPECT_EQ(cm_operator(quarter_turn_matrix(1e12)), "0 1 -1 0 1000000000000 -0.000061 cm");
  // Beyond 64-bit integers a whole number keeps its point, or it would be
  // read as an integer that overflows.
  EXPECT_EQ(cm_operator(quarter_turn_matrix(1e20)),
            "0 1 -1 0 100000000000000000000.0 -6123.233996 cm");
}

}  // namespace
}  // namespace uprightify
