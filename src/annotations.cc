#include "annotations.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pdf_numbers.h"

namespace uprightify {

namespace {

// A flat list of x y pairs, as in /QuadPoints, /Vertices, /L and /CL, each
// pair moved by `map`; left as it is unless every pair is two numbers
// that land on finite ones.
template <typename Map>
QPDFObjectHandle mapped_points(QPDFObjectHandle points, const Map& map) {
  std::vector<QPDFObjectHandle> items = points.getArrayAsVector();
  if (items.size() % 2 != 0) return points;
  std::vector<QPDFObjectHandle> mapped;
  for (size_t i = 0; i < items.size(); i += 2) {
    if (!items[i].isNumber() || !items[i + 1].isNumber()) return points;
    const Point p = map(Point{items[i].getNumericValue(), items[i + 1].getNumericValue()});
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return points;
    mapped.push_back(precise_real(p.x));
    mapped.push_back(precise_real(p.y));
  }
  return QPDFObjectHandle::newArray(mapped);
}

// Moves every point of the annotation's own geometry by `map`.
template <typename Map>
void map_geometry(QPDFObjectHandle annotation, const Map& map) {
  for (const char* key : {"/QuadPoints", "/Vertices", "/L", "/CL"}) {
    auto points = annotation.getKey(key);
    if (points.isArray()) annotation.replaceKey(key, mapped_points(points, map));
  }
  auto ink = annotation.getKey("/InkList");
  if (ink.isArray()) {
    std::vector<QPDFObjectHandle> strokes;
    for (auto& stroke : ink.aitems()) {
      strokes.push_back(stroke.isArray() ? mapped_points(stroke, map) : stroke);
    }
    annotation.replaceKey("/InkList", QPDFObjectHandle::newArray(strokes));
  }
}

// An angle in degrees a quarter turn further counter-clockwise, in 0..359.
long long quarter_more(long long degrees) { return (degrees % 360 + 360 + 90) % 360; }

// /RD insets the rectangle by [left top right bottom]; the turn moves the
// old top edge to the left, the right edge to the top, and so on.
QPDFObjectHandle turned_insets(QPDFObjectHandle insets) {
  if (!insets.isArray() || insets.getArrayNItems() != 4) return insets;
  auto v = insets.getArrayAsVector();
  return QPDFObjectHandle::newArray({v[1], v[2], v[3], v[0]});
}

// A viewer that draws a form field itself, from /MK, turns its text by
// /MK /R degrees counter-clockwise; the page has turned a quarter more.
void turn_field_rotation(QPDFObjectHandle annotation) {
  if (!annotation.getKey("/Subtype").isNameAndEquals("/Widget")) return;
  auto old = annotation.getKey("/MK");
  auto mk = old.isDictionary() ? old.shallowCopy() : QPDFObjectHandle::newDictionary();
  auto r = mk.getKey("/R");
  mk.replaceKey("/R",
                QPDFObjectHandle::newInteger(quarter_more(r.isInteger() ? r.getIntValue() : 0)));
  annotation.replaceKey("/MK", mk);
}

// Annotation flag 16: the annotation stays upright on the screen.
bool keeps_upright(QPDFObjectHandle annotation) {
  auto flags = annotation.getKey("/F");
  return flags.isInteger() && (flags.getIntValue() & 16) != 0;
}

}  // namespace

void AnnotationTurner::turn(QPDFObjectHandle annotation, double y1) {
  if (!annotation.isDictionary()) return;
  // An annotation listed twice (on one page or two) turns once.
  if (annotation.isIndirect() && !turned_.insert(annotation.getObjGen()).second) return;

  if (keeps_upright(annotation)) {
    move_upright(annotation, y1);
  } else {
    turn_in_place(annotation, y1);
  }
  // A popup that the page does not list still belongs with its parent.
  auto popup = annotation.getKey("/Popup");
  if (popup.isDictionary()) turn(popup, y1);
}

void AnnotationTurner::turn_in_place(QPDFObjectHandle annotation, double y1) {
  turn_rectangle(annotation, "/Rect", y1);
  map_geometry(annotation, [y1](Point p) { return turned_point(p, y1); });
  if (annotation.hasKey("/RD")) {
    annotation.replaceKey("/RD", turned_insets(annotation.getKey("/RD")));
  }
  turn_field_rotation(annotation);
  // Viewers that regenerate an appearance draw its content at /Rotate.
  auto rotate = annotation.getKey("/Rotate");
  if (rotate.isInteger()) {
    annotation.replaceKey("/Rotate",
                          QPDFObjectHandle::newInteger(quarter_more(rotate.getIntValue())));
  }
  auto appearances = annotation.getKey("/AP");
  if (appearances.isDictionary()) {
    // The /AP dictionary may be shared with annotations that do not turn.
    auto own = QPDFObjectHandle::newDictionary();
    for (auto& [kind, entry] : appearances.ditems()) {
      own.replaceKey(kind, turned_appearances(entry));
    }
    annotation.replaceKey("/AP", own);
  }
}

// A viewer that turns a page itself draws such an annotation unturned, its
// upper-left corner pinned where the turn takes that corner. The annotation
// is moved there, its size and appearance as they were.
void AnnotationTurner::move_upright(QPDFObjectHandle annotation, double y1) {
  auto rect = rectangle_of(annotation.getKey("/Rect"));
  if (!rect) return;
  const double left = std::min(rect->x0, rect->x1), top = std::max(rect->y0, rect->y1);
  const double width = std::fabs(rect->x1 - rect->x0), height = std::fabs(rect->y1 - rect->y0);
  const Point corner = turned_point({left, top}, y1);
  const Box moved{corner.x, corner.y - height, corner.x + width, corner.y};
  if (!moved.finite()) return;
  annotation.replaceKey("/Rect", box_array(moved));
  const double dx = corner.x - left, dy = corner.y - top;
  map_geometry(annotation, [dx, dy](Point p) { return Point{p.x + dx, p.y + dy}; });
}

// An /N, /R or /D entry: one appearance stream, or one per state.
QPDFObjectHandle AnnotationTurner::turned_appearances(QPDFObjectHandle entry) {
  if (entry.isStream()) return turned_form(entry);
  if (!entry.isDictionary()) return entry;
  auto states = QPDFObjectHandle::newDictionary();
  for (auto& [state, stream] : entry.ditems()) {
    states.replaceKey(state, stream.isStream() ? turned_form(stream) : stream);
  }
  return states;
}

// A turned copy of an appearance stream, made once however many turned
// annotations use it. The original stays for anything else that uses it;
// the writer drops it if nothing does.
QPDFObjectHandle AnnotationTurner::turned_form(QPDFObjectHandle stream) {
  auto [it, inserted] = turned_forms_.try_emplace(stream.getObjGen());
  if (inserted) {
    QPDFObjectHandle copy = stream.copyStream();
    auto dict = copy.getDict();
    // Viewers fit the appearance's box, turned by /Matrix, into /Rect;
    // turning the matrix turns what they draw.
    dict.replaceKey("/Matrix", matrix_array(then(matrix_of(dict.getKey("/Matrix")), kQuarterTurn)));
    it->second = copy;
  }
  return it->second;
}

}  // namespace uprightify
