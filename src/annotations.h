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
  // streams by a quarter turn of their /Matrix.
  void turn(QPDFObjectHandle annotation, double y1);

 private:
  QPDFObjectHandle turned_appearances(QPDFObjectHandle entry);
  QPDFObjectHandle turned_form(QPDFObjectHandle stream);

  std::map<QPDFObjGen, QPDFObjectHandle> turned_forms_;
  std::set<QPDFObjGen> turned_;
};

}  // namespace uprightify
