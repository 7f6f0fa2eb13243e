#include "pdf_values.h"

namespace uprightify {

QPDFObjectHandle precise_real(double value) {
  return QPDFObjectHandle::newReal(value, 12, /*trim_trailing_zeroes=*/true);
}

QPDFObjectHandle box_array(const Box& box) {
  return QPDFObjectHandle::newArray(
      {QPDFObjectHandle::newReal(box.x0), QPDFObjectHandle::newReal(box.y0),
       QPDFObjectHandle::newReal(box.x1), QPDFObjectHandle::newReal(box.y1)});
}

std::optional<Box> rectangle_of(QPDFObjectHandle object) {
  if (!object.isRectangle()) return std::nullopt;
  auto r = object.getArrayAsRectangle();
  const Box box{r.llx, r.lly, r.urx, r.ury};
  if (!box.finite()) return std::nullopt;
  return box;
}

Matrix matrix_of(QPDFObjectHandle object) {
  if (!object.isMatrix()) return {1, 0, 0, 1, 0, 0};
  auto m = object.getArrayAsMatrix();
  return {m.a, m.b, m.c, m.d, m.e, m.f};
}

QPDFObjectHandle matrix_array(const Matrix& m) {
  return QPDFObjectHandle::newArray({precise_real(m.a), precise_real(m.b), precise_real(m.c),
                                     precise_real(m.d), precise_real(m.e), precise_real(m.f)});
}

}  // namespace uprightify
