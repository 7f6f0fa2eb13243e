// The plane geometry of the quarter turn that stands a landscape page
// upright: boxes, points and matrices, with no PDF in them.
#pragma once

namespace uprightify {

// The four numbers of a box array in array order, not normalised: x0 may
// be greater than x1.
struct Box {
  double x0, y0, x1, y1;
  bool operator==(const Box& o) const {
    return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1;
  }
  bool finite() const;
};

// A page is turned when it is strictly wider than tall, both as its numbers
// are written and as it is shown, and its size is a finite number.
bool is_landscape(const Box& box);

struct Point {
  double x, y;
};

// [a b c d e f] maps (x, y) to (a*x + c*y + e, b*x + d*y + f).
struct Matrix {
  double a, b, c, d, e, f;
};

bool finite(const Matrix& m);

// The map of `first` followed by `second`: p x first x second.
Matrix then(const Matrix& first, const Matrix& second);

// The turn alone, about the origin: (x, y) -> (-y, x), exactly.
constexpr Matrix kQuarterTurn{0, 1, -1, 0, 0, 0};

// Moves the page down by its top edge y1, then turns it a quarter turn
// counter-clockwise about the origin: (x, y) lands at (y1 - y, x). The
// rotation part comes from cos and sin of pi/2 as computed, so a and d
// are 6.123233995736766e-17 rather than an exact 0.
Matrix quarter_turn_matrix(double y1);

// Where the turn for top edge y1 puts a point: (y1 - y, x), exactly.
Point turned_point(Point p, double y1);

// Where the turn for top edge y1 puts a rectangle, as a normalised box
// [llx lly urx ury]. For [x0 y0 x1 y1] with y1 the page's top, that is
// [0 x0 (y1 - y0) x1].
Box turned_box(const Box& box, double y1);

}  // namespace uprightify
