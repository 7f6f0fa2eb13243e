// Turning the patterns a page paints with. A pattern is placed relative to
// the page's default space, which the turn's `cm` does not move.
#pragma once

#include <map>
#include <utility>

#include <qpdf/QPDFPageObjectHelper.hh>

#include "geometry.h"

namespace uprightify {

class PatternTurner {
 public:
  // Gives a page that paints with patterns its own /Resources, whose
  // /Pattern entries are copies with /Matrix followed by `turn`. Form
  // XObjects that would borrow the page's resources get the old ones: the
  // patterns they use follow the `cm` already.
  void turn(QPDFPageObjectHelper& page, const Matrix& turn);

 private:
  QPDFObjectHandle turned_pattern(QPDFObjectHandle pattern, const Matrix& turn);

  // One turned copy per pattern and page top, shared by the pages that
  // use it.
  std::map<std::pair<QPDFObjGen, double>, QPDFObjectHandle> copies_;
};

}  // namespace uprightify
