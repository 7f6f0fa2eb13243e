// Turning the ways into a turned page: the destinations that bookmarks,
// links, names and the opening view point at. Each names a spot or an
// edge of the page in its old coordinates, and must name the same spot of
// the turned drawing.
#pragma once

#include <map>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

namespace uprightify {

// The turned pages, each with the top edge y1 of its old media box.
using TurnedTops = std::map<QPDFObjGen, double>;

// Turns explicit destination `dest` ([page /Kind numbers...]) in place as
// for a page whose old top edge is y1, so that it names the same spot:
//   XYZ left top zoom -> XYZ (y1 - top) left zoom
//   FitH top / FitBH top -> FitV (y1 - top) / FitBV (y1 - top)
//   FitV left / FitBV left -> FitH left / FitBH left
//   FitR l b r t -> FitR (y1 - t) l (y1 - b) r
//   Fit, FitB -> unchanged
// A null stays null in its new place. Returns false, leaving it as it is,
// for a destination of an unknown kind, too short, or with something
// other than a number (or an allowed null) where a number belongs.
bool turn_destination(QPDFObjectHandle dest, double y1);

// Turns every destination in `pdf` that names a page of `tops`, wherever
// it is kept: outline items, links and other annotations of `pages` (the
// document's; /Dest, GoTo actions and the actions chained after them by
// /Next), the additional actions of the catalog, pages, annotations and
// form fields, the catalog's /Dests and /Names /Dests, and the open
// action. Each destination turns once however many ways reach it.
// Destinations into other files are not ours.
void turn_ways_in(QPDF& pdf, const std::vector<QPDFPageObjectHelper>& pages,
                  const TurnedTops& tops);

}  // namespace uprightify
