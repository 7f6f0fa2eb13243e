// Turning a page's annotations with its drawing, so that links click and
// notes, highlights, stamps and form fields show where their content went.
#pragma once

#include <map>
#include <set>

#include <qpdf/QPDFObjectHandle.hh>

namespace uprightify {

class AnnotationTurner {
 public:
  // Turns `annotation` in place, so that /Popup, /Parent, /IRT, the form's
  // /Fields and the structure tree still reach it: its rectangle and
  // point lists through the page's turn (top edge y1), its appearance
  // streams by a quarter turn of their /Matrix, its /Rotate and a form
  // field's /MK /R by 90 degrees. An annotation flagged NoRotate is moved
  // instead, standing upright as viewers show it on a turned page.
  void turn(QPDFObjectHandle annotation, double y1);

 private:
  void turn_in_place(QPDFObjectHandle annotation, double y1);
  void move_upright(QPDFObjectHandle annotation, double y1);
  QPDFObjectHandle turned_appearances(QPDFObjectHandle entry);
  QPDFObjectHandle turned_form(QPDFObjectHandle stream);

  std::map<QPDFObjGen, QPDFObjectHandle> turned_forms_;
  std::set<QPDFObjGen> turned_;
};

}  // namespace uprightify
