#include "quarter_turn.h"

#include <gtest/gtest.h>

namespace uprightify {
namespace {

TEST(QuarterTurnMatrix, ExactValuesForA4Landscape) {
  Matrix m = quarter_turn_matrix(595);
  // The cosine of the double nearest pi/2, kept as computed.
  EXPECT_EQ(m.a, 6.123233995736766e-17);
  EXPECT_EQ(m.b, 1.0);
  EXPECT_EQ(m.c, -1.0);
  EXPECT_EQ(m.d, 6.123233995736766e-17);
  EXPECT_EQ(m.e, 595.0);
  EXPECT_EQ(m.f, -3.643324227463376e-14);
}

TEST(QuarterTurnMatrix, MapsPointsToTheTurnedPage) {
  // (x, y) lands at (y1 - y, x), up to the near-zero terms.
  Matrix m = quarter_turn_matrix(615);
  struct Point {
    double x, y;
  } points[] = {{0, 0}, {10, 20}, {850, 615}, {-5, 1000}};
  for (auto p : points) {
    EXPECT_NEAR(m.a * p.x + m.c * p.y + m.e, 615 - p.y, 1e-9);
    EXPECT_NEAR(m.b * p.x + m.d * p.y + m.f, p.x, 1e-9);
  }
}

TEST(CmOperator, PlainDecimalsNeverExponents) {
  EXPECT_EQ(cm_operator(quarter_turn_matrix(595)), "0 1 -1 0 595 -0 cm");
  EXPECT_EQ(cm_operator(quarter_turn_matrix(612.5)), "0 1 -1 0 612.5 -0 cm");
  EXPECT_EQ(cm_operator(quarter_turn_matrix(1e12)), "0 1 -1 0 1000000000000 -0.000061 cm");
  // Beyond 64-bit integers a whole number keeps its point, or it would be
  // read as an integer that overflows.
  EXPECT_EQ(cm_operator(quarter_turn_matrix(1e20)), "0 1 -1 0 100000000000000000000.0 -6123.233996 cm");
}

TEST(TurnedBox, KeepsSizeAndNormalises) {
  struct Case {
    Box box;
    double top;
    Box turned;
  } cases[] = {
      {{0, 0, 842, 595}, 595, {0, 0, 595, 842}},
      {{10, 20, 852, 615}, 615, {0, 10, 595, 852}},
      // A crop box inside the media box of top 595.
      {{100, 50, 700, 500}, 595, {95, 100, 545, 700}},
      // Corners written the other way round come out normalised.
      {{852, 615, 10, 20}, 615, {0, 10, 595, 852}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turned_box(c.box, c.top), c.turned);
  }
}

}  // namespace
}  // namespace uprightify
