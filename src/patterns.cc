/*
 * Makes a page's patterns follow its turn by putting the turn into copies of them, listed in a
 * /Resources of the page's own. The old resources may be inherited or shared with other pages, so
 * they are read and copied but not changed. Copies of patterns held by reference are kept and used
 * again for later pages.
 */
#include "patterns.h"

#include <qpdf/QPDF.hh>

#include "pdf_numbers.h"

namespace uprightify {

namespace {

bool is_form_without_resources(QPDFObjectHandle xobject) {
  if (!xobject.isStream()) return false;
  auto dict = xobject.getDict();
  return dict.getKey("/Subtype").isNameAndEquals("/Form") && !dict.hasKey("/Resources");
}

// Form XObjects without resources of their own draw with the page's. The
// page's now hold turned patterns, so such a form gets a copy holding the
// old resources.
void keep_old_resources_for_forms(QPDFObjectHandle resources, QPDFObjectHandle old) {
  auto xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return;
  QPDFObjectHandle own;
  for (auto& [name, xobject] : xobjects.ditems()) {
    if (!is_form_without_resources(xobject)) continue;
    // The shallow copy of the resources still shares this dictionary with `old`, so it is copied
    // before its first change; without such a form it stays shared.
    if (!own.isInitialized()) own = xobjects.shallowCopy();
    auto copy = xobject.copyStream();
    copy.getDict().replaceKey("/Resources", old);
    own.replaceKey(name, copy);
  }
  if (own.isInitialized()) resources.replaceKey("/XObject", own);
}

}  // namespace

void PatternTurner::turn(QPDFPageObjectHelper& page, const Matrix& turn) {
  // With false, QPDF hands over the resources as they are, shared or inherited, without a copy.
  QPDFObjectHandle old = page.getAttribute("/Resources", false);
  if (!old.isDictionary()) return;
  QPDFObjectHandle patterns = old.getKey("/Pattern");
  if (!patterns.isDictionary() || patterns.getKeys().empty()) return;

  QPDFObjectHandle resources = old.shallowCopy();
  auto turned = QPDFObjectHandle::newDictionary();
  for (auto& [name, pattern] : patterns.ditems()) {
    turned.replaceKey(name, turned_pattern(pattern, turn));
  }
  resources.replaceKey("/Pattern", turned);
  keep_old_resources_for_forms(resources, old);
  page.getObjectHandle().replaceKey("/Resources", resources);
}

QPDFObjectHandle PatternTurner::turned_pattern(QPDFObjectHandle pattern, const Matrix& turn) {
  auto make = [&] {
    QPDFObjectHandle copy;
    if (pattern.isStream()) {
      copy = pattern.copyStream();  // a tiling pattern
    } else if (pattern.isDictionary()) {
      copy = pattern.shallowCopy();  // a shading pattern
    } else {
      return pattern;
    }
    auto dict = copy.isStream() ? copy.getDict() : copy;
    // The pattern's own matrix applies first. With the turn 0 1 -1 0 595 0, a pattern without
    // /Matrix gets just those numbers.
    const Matrix turned = then(matrix_of(dict.getKey("/Matrix")), turn);
    // An overflowing product could not be written as numbers, so the pattern stays as it was.
    if (!finite(turned)) return pattern;
    dict.replaceKey("/Matrix", matrix_array(turned));
    return copy;
  };
  // Patterns written in place all have the id 0 0 and would share one entry of the map.
  if (!pattern.isIndirect()) return make();
  // Of the turn only `e` is compared, so turns with the same `e` must be equal throughout. Object
  // ids tell patterns apart within one document only.
  auto [it, inserted] = copies_.try_emplace({pattern.getObjGen(), turn.e});
  if (inserted) {
    it->second = make();
    // A copied shading dictionary is direct; as an indirect object it is written once and the
    // pages refer to it.
    if (!it->second.isIndirect())
      it->second = pattern.getOwningQPDF()->makeIndirectObject(it->second);
  }
  return it->second;
}

}  // namespace uprightify
