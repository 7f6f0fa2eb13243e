#include "pdf_numbers.h"

#include <cmath>
#include <vector>

#include "failure.h"

namespace uprightify {

namespace {

// Whole numbers this large are beyond 64-bit integers (9.22e18), where a
// reader would take one written without a point for an integer and find
// that it overflows.
constexpr double kBeyondInt64 = 9.2e18;

std::string pdf_number(double value) { return pdf_real(value).unparse(); }

// Whole numbers below this are written the same as integers and as reals.
constexpr double kSmallWhole = 1e15;

// A box's corner: an integer where it is whole, as it mostly is, which
// QPDF holds in less memory than a real and writes the same; every page
// turned gets a new box.
QPDFObjectHandle box_number(double value) {
  const bool negative_zero = value == 0 && std::signbit(value);  // written "-0"
  if (value == std::trunc(value) && std::fabs(value) < kSmallWhole && !negative_zero) {
    return QPDFObjectHandle::newInteger(static_cast<long long>(value));
  }
  return pdf_real(value);
}

}  // namespace

double pdfobj_num_to_float(QPDFObjectHandle object) {
  if (!object.isInitialized()) throw Failure("Not a number.");
  // A number held in an indirect object is a number like any other; QPDF
  // follows the reference, and a dangling one reads as null.
  if (object.isInteger()) return static_cast<double>(object.getIntValue());
  if (object.isReal()) return object.getNumericValue();
  throw Failure("Not a number.");
}

Box mediabox_to_tuple(QPDFObjectHandle object) {
  if (!object.isInitialized() || !object.isArray()) {
    throw Failure("Mediabox not found.");
  }
  std::vector<double> numbers;
  for (auto& item : object.getArrayAsVector()) {
    numbers.push_back(pdfobj_num_to_float(item));
  }
  if (numbers.size() != 4) throw Failure("List does not have four items.");
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<Box> rectangle_of(QPDFObjectHandle object) {
  if (!object.isRectangle()) return std::nullopt;
  auto r = object.getArrayAsRectangle();
  const Box box{r.llx, r.lly, r.urx, r.ury};
  if (!box.finite()) return std::nullopt;
  return box;
}

void turn_rectangle(QPDFObjectHandle into, const std::string& key, QPDFObjectHandle from,
                    double y1) {
  auto box = rectangle_of(from);
  if (!box) return;
  const Box turned = turned_box(*box, y1);
  if (turned.finite()) into.replaceKey(key, box_array(turned));
}

Matrix matrix_of(QPDFObjectHandle object) {
  if (!object.isMatrix()) return {1, 0, 0, 1, 0, 0};
  auto m = object.getArrayAsMatrix();
  return {m.a, m.b, m.c, m.d, m.e, m.f};
}

QPDFObjectHandle pdf_real(double value, int decimals) {
  auto real = QPDFObjectHandle::newReal(value, decimals, /*trim_trailing_zeroes=*/true);
  if (std::fabs(value) >= kBeyondInt64 && real.getRealValue().find('.') == std::string::npos) {
    return QPDFObjectHandle::newReal(real.getRealValue() + ".0");
  }
  return real;
}

QPDFObjectHandle precise_real(double value) { return pdf_real(value, 12); }

QPDFObjectHandle box_array(const Box& box) {
  return QPDFObjectHandle::newArray(
      {box_number(box.x0), box_number(box.y0), box_number(box.x1), box_number(box.y1)});
}

QPDFObjectHandle matrix_array(const Matrix& m) {
  return QPDFObjectHandle::newArray({precise_real(m.a), precise_real(m.b), precise_real(m.c),
                                     precise_real(m.d), precise_real(m.e), precise_real(m.f)});
}

std::string cm_operator(const Matrix& m) {
  return pdf_number(m.a) + " " + pdf_number(m.b) + " " + pdf_number(m.c) + " " + pdf_number(m.d) +
         " " + pdf_number(m.e) + " " + pdf_number(m.f) + " cm";
}

}  // namespace uprightify
