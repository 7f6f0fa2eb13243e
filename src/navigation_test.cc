/*
 * Runs turn_destination over a table of destinations written as PDF text and checks both its
 * return value and the array it leaves. No document is needed: the function never looks at the
 * first item, so the name /P serves as the page.
 */
#include "navigation.h"

#include <gtest/gtest.h>

namespace {

// Destinations on a page whose old top edge is 595 (842 x 595).
TEST(Destination, TurnsWithThePage) {
  struct Case {
    const char* before;
    // /Fit and /FitB repeat their text, as they return true though nothing changes.
    const char* after;  // "" when left as it is
  } cases[] = {
      {"[/P /XYZ 100 500 2]", "[ /P /XYZ 95 100 2 ]"},
      {"[/P /XYZ null 500 null]", "[ /P /XYZ 95 null null ]"},
      {"[/P /XYZ 100 null 0]", "[ /P /XYZ null 100 0 ]"},
      {"[/P /XYZ 100 500]", "[ /P /XYZ 95 100 ]"},  // no zoom: nothing to keep
      {"[/P /XYZ 10.5 0.25 1]", "[ /P /XYZ 594.75 10.5 1 ]"},
      {"[/P /FitH 500]", "[ /P /FitV 95 ]"},
      {"[/P /FitBH null]", "[ /P /FitBV null ]"},
      {"[/P /FitV 120]", "[ /P /FitH 120 ]"},
      {"[/P /FitBV 120]", "[ /P /FitBH 120 ]"},
      {"[/P /FitR 10 20 300 400]", "[ /P /FitR 195 10 575 300 ]"},
      {"[/P /Fit]", "[ /P /Fit ]"},
      {"[/P /FitB]", "[ /P /FitB ]"},
      {"[/P /FitH 500 /extra]", "[ /P /FitV 95 /extra ]"},
      // Malformed: left exactly as it is.
      {"[/P /XYZ 100]", ""},
      {"[/P /XYZ (100) 500 0]", ""},
      {"[/P /FitH]", ""},
      {"[/P /FitV /x]", ""},
      {"[/P /FitR 10 20 300]", ""},
      {"[/P /FitR 10 null 300 400]", ""},
      {"[/P /Zoom 1 2]", ""},
      {"[/P (XYZ) 1 2 3]", ""},
      {"[/P]", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    auto dest = QPDFObjectHandle::parse(c.before);
    // Taken before the call, which changes the array in place, and by unparse(), whose spacing
    // differs from the table's.
    const std::string before = dest.unparse();
    // For /FitR 10 20 300 400, 595 - 400 = 195 becomes the left edge and 595 - 20 = 575 the right.
    const bool turned = uprightify::turn_destination(dest, 595);
    EXPECT_EQ(turned, *c.after != '\0');
    EXPECT_EQ(dest.unparse(), turned ? c.after : before);
  }
}

}  // namespace
