// What a document's page tree holds as read: the pages it reaches, and
// the kids lost in damage; and setting its counts right after a repair.
//
// QPDF's page listing mends the tree as it goes (it takes any kid that is
// no node for a page, and sets its /Type so), so what was lost shows only
// before the first listing. It leaves each node's /Count as it was.
#pragma once

#include <cstddef>
#include <optional>

#include <qpdf/QPDF.hh>

#include "failure.h"

namespace uprightify {

struct PageTreeCensus {
  size_t pages = 0;  // kids that are pages
  size_t lost = 0;   // kids that are missing (a reference to nothing) or no page nor node
  // The failure of the first kid listed as a page whose media box is
  // missing or cannot be read, if any: read here, before QPDF's listing
  // can mend the box (newer QPDF sets a missing or broken one to Letter).
  std::optional<Failed> mediabox_failure;
  // Where a node is reached again, which QPDF's listing takes for a loop
  // and fails on: its failure, naming that node, the same whichever QPDF
  // lists the pages (each names an object of its own reading otherwise).
  std::optional<Failed> loop_failure;
};

// Walks the page tree as QPDF lists it: a kid with /Kids is a node, any
// other kid a page, unless it is no dictionary or its /Type names
// something else. A node reached again, in a loop or from a second
// parent, is not walked again, and is noted as the loop QPDF takes it
// for (QPDF keeps every node it has walked), as is a node whose /Kids
// array, by reference, was met before. Every kid
// that is no node has its media box read, as the page it is listed as
// inherits it; one that is no dictionary has none.
PageTreeCensus take_census(QPDF& pdf);

// Sets each node's /Count to the pages below it, as the census counts
// them: a repaired file's counts are its damaged self's claims, and
// viewers go by them.
void set_page_counts(QPDF& pdf);

}  // namespace uprightify
