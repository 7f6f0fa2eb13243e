#include "geometry.h"

#include <cmath>
#include <limits>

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

TEST(IsLandscape, StrictlyWiderAsWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Box box;
    bool landscape;
  } cases[] = {
      {{0, 0, 842, 595}, true},   {{0, 0, 595, 842}, false},     {{0, 0, 600, 600}, false},
      {{10, 20, 850, 615}, true}, {{842, 595, 0, 0}, false},  // -842 > -595 is false
      {{0, 792, 612, 0}, false},  // written upside down: shown as 612 x 792
      {{0, 612, 792, 0}, true},   // upside down, and wide as shown
      {{792, 0, 0, 612}, false},  // -792 > 612 is false, however it is shown
      {{0, 0, nan, 595}, false},  {{0, 0, 842.0001, 842}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_landscape(c.box), c.landscape)
        << c.box.x0 << " " << c.box.y0 << " " << c.box.x1 << " " << c.box.y1;
  }
}

}  // namespace
}  // namespace uprightify
