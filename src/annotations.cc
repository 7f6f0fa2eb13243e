#include "annotations.h"

#include <cmath>
#include <utility>

#include "pdf_values.h"
#include "quarter_turn.h"

namespace uprightify {

namespace {

// A flat list of x y pairs, as in /QuadPoints, /Vertices, /L and /CL.
QPDFObjectHandle turned_points(QPDFObjectHandle points, double y1) {
  std::vector<QPDFObjectHandle> items = points.getArrayAsVector();
  if (items.size() % 2 != 0) return points;
  for (auto& item : items) {
    if (!item.isNumber() || !std::isfinite(y1 - item.getNumericValue())) return points;
  }
  std::vector<QPDFObjectHandle> turned;
  for (size_t i = 0; i < items.size(); i += 2) {
    Point p = turned_point({items[i].getNumericValue(), items[i + 1].getNumericValue()}, y1);
    turned.push_back(precise_real(p.x));
    turned.push_back(precise_real(p.y));
  }
  return QPDFObjectHandle::newArray(turned);
}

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
  long long degrees = r.isInteger() ? r.getIntValue() : 0;
  mk.replaceKey("/R", QPDFObjectHandle::newInteger(((degrees + 90) % 360 + 360) % 360));
  annotation.replaceKey("/MK", mk);
}

}  // namespace

void AnnotationTurner::turn(QPDFObjectHandle annotation, double y1) {
  if (!annotation.isDictionary()) return;
  // An annotation listed twice (on one page or two) turns once.
  if (annotation.isIndirect() && !turned_.insert(annotation.getObjGen()).second) return;

  if (auto rect = rectangle_of(annotation.getKey("/Rect"))) {
    const Box turned = turned_box(*rect, y1);
    if (turned.finite()) annotation.replaceKey("/Rect", box_array(turned));
  }
  for (const char* key : {"/QuadPoints", "/Vertices", "/L", "/CL"}) {
    auto points = annotation.getKey(key);
    if (points.isArray()) annotation.replaceKey(key, turned_points(points, y1));
  }
  auto ink = annotation.getKey("/InkList");
  if (ink.isArray()) {
    std::vector<QPDFObjectHandle> strokes;
    for (auto& stroke : ink.aitems()) {
      strokes.push_back(stroke.isArray() ? turned_points(stroke, y1) : stroke);
    }
    annotation.replaceKey("/InkList", QPDFObjectHandle::newArray(strokes));
  }
  if (annotation.hasKey("/RD")) {
    annotation.replaceKey("/RD", turned_insets(annotation.getKey("/RD")));
  }
  turn_field_rotation(annotation);
  auto appearances = annotation.getKey("/AP");
  if (appearances.isDictionary()) {
    // The /AP dictionary may be shared with annotations that do not turn.
    auto own = QPDFObjectHandle::newDictionary();
    for (auto& [kind, entry] : appearances.ditems()) {
      own.replaceKey(kind, turned_appearances(entry));
    }
    annotation.replaceKey("/AP", own);
  }
  // A popup that the page does not list still belongs with its parent.
  auto popup = annotation.getKey("/Popup");
  if (popup.isDictionary()) turn(popup, y1);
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
