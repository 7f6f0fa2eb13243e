#include "navigation.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <qpdf/QPDFOutlineDocumentHelper.hh>

#include "pdf_numbers.h"

namespace uprightify {

namespace {

// Marks an indirect object as seen; true the first time. A direct object
// is reached only through its one container, so it always counts as new.
bool first_time(QPDFObjectHandle object, std::set<QPDFObjGen>& seen) {
  return !object.isIndirect() || seen.insert(object.getObjGen()).second;
}

// Visits each dictionary of a tree linked by /Kids once, however deep,
// shared or looping the tree is.
template <typename Visit>
void walk_tree(QPDFObjectHandle root, const Visit& visit) {
  std::set<QPDFObjGen> walked;
  std::vector<QPDFObjectHandle> todo = {root};
  while (!todo.empty()) {
    QPDFObjectHandle node = todo.back();
    todo.pop_back();
    if (!node.isDictionary() || !first_time(node, walked)) continue;
    visit(node);
    auto kids = node.getKey("/Kids");
    if (kids.isArray()) {
      for (auto& kid : kids.aitems()) todo.push_back(kid);
    }
  }
}

// dict[key], or null where `dict` is none (QPDF warns of a lookup in a
// non-dictionary).
QPDFObjectHandle entry(QPDFObjectHandle dict, const char* key) {
  return dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
}

// y1 - value, the old distance from the top as a new coordinate; a null
// (keep the viewer's current value) stays null.
QPDFObjectHandle from_top(QPDFObjectHandle value, double y1) {
  if (value.isNull()) return value;
  return precise_real(y1 - value.getNumericValue());
}

// Walks everything that can hold a destination. Dictionaries of every role
// (outline items, annotations, fields, pages, actions, the values of named
// destinations) go through one queue and are looked at once each, so a
// destination reached by many ways turns once, and a long /Next chain or
// a loop of actions costs no stack.
class WaysIn {
 public:
  explicit WaysIn(const TurnedTops& tops) : tops_(tops) {}

  void turn_all(QPDF& pdf, const std::vector<QPDFPageObjectHelper>& pages) {
    QPDFOutlineDocumentHelper outlines(pdf);
    for (auto& item : outlines.getTopLevelOutlines()) outline(item);
    for (auto page : pages) {
      reach(page.getObjectHandle());
      for (auto& annotation : page.getAnnotations()) reach(annotation.getObjectHandle());
    }
    QPDFObjectHandle root = pdf.getRoot();
    additional_actions(root);  // on opening, closing, saving, printing
    fields(entry(root.getKey("/AcroForm"), "/Fields"));
    auto dests = root.getKey("/Dests");
    if (dests.isDictionary()) {
      for (auto& [name, dest] : dests.ditems()) reach(dest);
    }
    name_tree(entry(root.getKey("/Names"), "/Dests"));
    reach(root.getKey("/OpenAction"));
    drain();
  }

 private:
  // An explicit destination, or a dictionary that may lead to one.
  void reach(QPDFObjectHandle object) {
    if (object.isArray()) {
      destination(object);
    } else if (object.isDictionary()) {
      queue_.push_back(object);
    }
  }

  void drain() {
    while (!queue_.empty()) {
      QPDFObjectHandle dict = queue_.back();
      queue_.pop_back();
      if (first_time(dict, seen_)) look_into(dict);
    }
  }

  void look_into(QPDFObjectHandle dict) {
    // A GoTo action, or a named destination's value << /D [...] >>.
    auto kind = dict.getKey("/S");
    if (kind.isNull() || kind.isNameAndEquals("/GoTo")) {
      auto dest = dict.getKey("/D");
      if (dest.isArray()) destination(dest);
    }
    reach(dict.getKey("/Dest"));
    reach(dict.getKey("/A"));
    additional_actions(dict);
    // A widget's field, and that field's parents, need not be listed in
    // the form's /Fields. Above a page lies only the page tree.
    auto type = dict.getKey("/Type");
    if (!type.isNameAndEquals("/Page") && !type.isNameAndEquals("/Pages")) {
      reach(dict.getKey("/Parent"));
    }
    auto next = dict.getKey("/Next");
    if (next.isArray() && first_time(next, seen_)) {
      for (auto& action : next.aitems()) reach(action);
    } else {
      reach(next);
    }
  }

  void additional_actions(QPDFObjectHandle dict) {
    auto additional = dict.getKey("/AA");
    if (additional.isDictionary()) {
      for (auto& [event, action] : additional.ditems()) reach(action);
    }
  }

  void destination(QPDFObjectHandle dest) {
    if (dest.getArrayNItems() == 0 || !first_time(dest, seen_)) return;
    auto page = dest.getArrayItem(0);
    if (!page.isIndirect()) return;  // a page number: another file's page
    auto top = tops_.find(page.getObjGen());
    if (top != tops_.end()) turn_destination(dest, top->second);
  }

  // QPDF's outline walk stops at loops and at a depth past any real one.
  void outline(QPDFOutlineObjectHelper& item) {
    reach(item.getObjectHandle());
    for (auto& kid : item.getKids()) outline(kid);
  }

  // Form fields and their kids; widgets among them are annotations too,
  // looked at once all the same.
  void fields(QPDFObjectHandle top_level) {
    walk_tree(QPDFObjectHandle::newDictionary({{"/Kids", top_level}}),
              [this](QPDFObjectHandle field) { reach(field); });
  }

  // Read by hand rather than through QPDF's name tree helper, which would
  // repair a malformed tree as it goes: the tree is only read here.
  void name_tree(QPDFObjectHandle root) {
    walk_tree(root, [this](QPDFObjectHandle node) {
      auto names = node.getKey("/Names");
      if (!names.isArray()) return;
      const int n = names.getArrayNItems();
      for (int i = 1; i < n; i += 2) reach(names.getArrayItem(i));
    });
  }

  const TurnedTops& tops_;
  std::set<QPDFObjGen> seen_;
  std::vector<QPDFObjectHandle> queue_;
};

}  // namespace

bool turn_destination(QPDFObjectHandle dest, double y1) {
  if (!dest.isArray() || dest.getArrayNItems() < 2) return false;
  std::vector<QPDFObjectHandle> items = dest.getArrayAsVector();
  if (!items[1].isName()) return false;
  const std::string kind = items[1].getName();
  // The `count` items after the kind are coordinates: numbers, or nulls
  // where the kind allows them, whose distance from the top is finite.
  auto coordinates = [&](size_t count, bool nulls) {
    if (items.size() < 2 + count) return false;
    for (size_t i = 2; i < 2 + count; ++i) {
      if (nulls && items[i].isNull()) continue;
      if (!items[i].isNumber() || !std::isfinite(y1 - items[i].getNumericValue())) return false;
    }
    return true;
  };
  if (kind == "/Fit" || kind == "/FitB") return true;
  if (kind == "/XYZ") {
    if (!coordinates(2, true)) return false;
    const auto left = items[2], top = items[3];
    items[2] = from_top(top, y1);
    items[3] = left;
  } else if (kind == "/FitH" || kind == "/FitBH") {
    if (!coordinates(1, true)) return false;
    items[1] = QPDFObjectHandle::newName(kind == "/FitH" ? "/FitV" : "/FitBV");
    items[2] = from_top(items[2], y1);
  } else if (kind == "/FitV" || kind == "/FitBV") {
    if (!coordinates(1, true)) return false;
    items[1] = QPDFObjectHandle::newName(kind == "/FitV" ? "/FitH" : "/FitBH");
  } else if (kind == "/FitR") {
    if (!coordinates(4, false)) return false;
    const auto l = items[2], b = items[3], r = items[4], t = items[5];
    items[2] = from_top(t, y1);
    items[3] = l;
    items[4] = from_top(b, y1);
    items[5] = r;
  } else {
    return false;
  }
  dest.setArrayFromVector(items);
  return true;
}

void turn_ways_in(QPDF& pdf, const std::vector<QPDFPageObjectHelper>& pages,
                  const TurnedTops& tops) {
  if (tops.empty()) return;
  WaysIn(tops).turn_all(pdf, pages);
}

}  // namespace uprightify
