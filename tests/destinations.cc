/*
 * Walks a PDF and gathers its explicit destinations into a map keyed by the path that led to them,
 * then uses two such maps to check a conversion. Finder sends outlines, pages, annotations, form
 * fields and the catalog through holder and action, which store arrays in found_. expect_turned
 * pairs the input's entries with the output's by path, maps those into turned pages back with
 * turned_back, and compares items. Pages are matched by number, since object ids may differ
 * between the two files.
 */
#include "destinations.h"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdf_numbers.h"
#include "read_pdf.h"

namespace destinations {

namespace {

// Walks a document the way a reader follows its links. Loops in damaged
// files end at a depth no real document reaches.
class Finder {
 public:
  explicit Finder(QPDF& pdf) : pdf_(pdf) {}

  // Outline items and annotations count from 0 in the paths, pages from 1. The same array reached
  // twice, say from a widget's /Parent and from /Fields, gets an entry under both paths.
  std::map<std::string, QPDFObjectHandle> all() {
    QPDFOutlineDocumentHelper outlines(pdf_);
    int i = 0;
    for (auto& item : outlines.getTopLevelOutlines())
      outline("outline " + std::to_string(i++), item);
    int number = 1;
    for (auto& page : QPDFPageDocumentHelper(pdf_).getAllPages()) {
      const std::string path = "page " + std::to_string(number++);
      holder(path, page.getObjectHandle());
      int a = 0;
      for (auto& annotation : page.getAnnotations()) {
        std::string here = path + " annot " + std::to_string(a++);
        holder(here, annotation.getObjectHandle());
        // A widget's field and its parents, listed in /Fields or not.
        if (!annotation.getObjectHandle().getKey("/Subtype").isNameAndEquals("/Widget")) continue;
        auto field = annotation.getObjectHandle().getKey("/Parent");
        // The path grows by " /Parent" at each level, so a parent's entries do not overwrite its
        // child's. A chain that loops stops after 50 steps.
        for (int depth = 0; field.isDictionary() && depth < kDeepest; ++depth) {
          here += " /Parent";
          holder(here, field);
          field = field.getKey("/Parent");
        }
      }
    }
    auto root = pdf_.getRoot();
    holder("catalog", root);
    auto form = root.getKey("/AcroForm");
    if (form.isDictionary()) fields("field", form.getKey("/Fields"), 0);
    auto dests = root.getKey("/Dests");
    if (dests.isDictionary()) {
      for (auto& [name, value] : dests.ditems()) named("/Dests " + name, value);
    }
    auto names = root.getKey("/Names");
    if (names.isDictionary() && names.getKey("/Dests").isDictionary()) {
      try {
        // Without auto_repair a damaged tree is not rewritten, so looking for destinations leaves
        // the document as it was.
        QPDFNameTreeObjectHelper tree(names.getKey("/Dests"), pdf_, /*auto_repair=*/false);
        for (auto& [name, value] : tree) named("names (" + name + ")", value);
      } catch (std::exception&) {
        // A tree QPDF cannot read: its destinations are not checked.
      }
    }
    auto open = root.getKey("/OpenAction");
    // /OpenAction may be a destination itself or an action holding one, hence the keys
    // "/OpenAction" and "/OpenAction /D".
    if (open.isArray()) {
      found_["/OpenAction"] = open;
    } else {
      action("/OpenAction", open, 0);
    }
    return found_;
  }

 private:
  static constexpr int kDeepest = 50;

  void outline(const std::string& path, QPDFOutlineObjectHelper& item) {
    holder(path, item.getObjectHandle());
    int i = 0;
    for (auto& kid : item.getKids()) outline(path + "." + std::to_string(i++), kid);
  }

  // A /Dest that is a name or a string is passed over: the array it stands for is listed where the
  // name is defined. Missing keys come back as null, which action ignores.
  void holder(const std::string& path, QPDFObjectHandle dict) {
    if (!dict.isDictionary()) return;
    if (dict.getKey("/Dest").isArray()) found_[path + " /Dest"] = dict.getKey("/Dest");
    action(path + " /A", dict.getKey("/A"), 0);
    auto additional = dict.getKey("/AA");
    if (!additional.isDictionary()) return;
    for (auto& [event, value] : additional.ditems()) action(path + " /AA " + event, value, 0);
  }

  // Follows an action and its /Next, which may be one action or an array of them. Arrays add their
  // index to the path, as in "/A /Next 1 /D", and use up a level of depth just as /Next does.
  // Other kinds, such as /GoToR, are not recorded, but their /Next is still followed.
  void action(const std::string& path, QPDFObjectHandle value, int depth) {
    if (depth > kDeepest) return;
    if (value.isArray()) {
      for (int i = 0; i < value.getArrayNItems(); ++i) {
        action(path + " " + std::to_string(i), value.getArrayItem(i), depth + 1);
      }
      return;
    }
    if (!value.isDictionary()) return;
    if (value.getKey("/S").isNameAndEquals("/GoTo") && value.getKey("/D").isArray()) {
      found_[path + " /D"] = value.getKey("/D");
    }
    if (value.hasKey("/Next")) action(path + " /Next", value.getKey("/Next"), depth + 1);
  }

  // Kids extend the path by their index: "field 0 1" is the second kid of the first field. The
  // depth limit ends a /Kids loop.
  void fields(const std::string& path, QPDFObjectHandle kids, int depth) {
    if (!kids.isArray() || depth > kDeepest) return;
    for (int i = 0; i < kids.getArrayNItems(); ++i) {
      auto field = kids.getArrayItem(i);
      if (!field.isDictionary()) continue;
      const std::string here = path + " " + std::to_string(i);
      holder(here, field);
      fields(here, field.getKey("/Kids"), depth + 1);
    }
  }

  // The value of a named destination: the array, or a dictionary with /D.
  void named(const std::string& path, QPDFObjectHandle value) {
    if (value.isArray()) found_[path] = value;
    if (value.isDictionary() && value.getKey("/D").isArray())
      found_[path + " /D"] = value.getKey("/D");
  }

  QPDF& pdf_;
  std::map<std::string, QPDFObjectHandle> found_;
};

// Links name a page by its object, so the object id is the key. The numbers it leads to can be
// compared between two files.
std::map<QPDFObjGen, int> page_numbers(QPDF& pdf) {
  std::map<QPDFObjGen, int> numbers;
  int number = 1;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    numbers.emplace(page.getObjectHandle().getObjGen(), number++);
  }
  return numbers;
}

// Gives 0, which no page has, for an empty array, a first item that is not a reference, or a
// reference to something outside the page list.
int page_of(const std::map<QPDFObjGen, int>& numbers, QPDFObjectHandle dest) {
  if (dest.getArrayNItems() == 0 || !dest.getArrayItem(0).isIndirect()) return 0;
  auto it = numbers.find(dest.getArrayItem(0).getObjGen());
  return it == numbers.end() ? 0 : it->second;
}

// (x', y') -> (y', y1 - x') on each kind of destination; nothing for one
// that is not well formed.
std::optional<std::vector<QPDFObjectHandle>> turned_back(QPDFObjectHandle dest, double y1) {
  auto items = dest.getArrayAsVector();
  if (items.size() < 2 || !items[1].isName()) return std::nullopt;
  const std::string kind = items[1].getName();
  // Tells whether `count` coordinates follow the kind, each a number or, where `nulls` allows it,
  // null. Items after them, such as the zoom of /XYZ, are not looked at.
  auto usable = [&](size_t count, bool nulls) {
    if (items.size() < 2 + count) return false;
    for (size_t i = 2; i < 2 + count; ++i) {
      if (!items[i].isNumber() && !(nulls && items[i].isNull())) return false;
    }
    return true;
  };
  // A null coordinate tells the reader to keep its current value, so it stays null. Twelve
  // decimals keep the rounding far below what same_number tolerates.
  auto from_top = [y1](QPDFObjectHandle v) {
    return v.isNull() ? v : QPDFObjectHandle::newReal(y1 - v.getNumericValue(), 12);
  };
  auto name = QPDFObjectHandle::newName;
  if (kind == "/Fit" || kind == "/FitB") return items;
  if (kind == "/XYZ" && usable(2, true)) {
    // Both are copied before either is overwritten. With y1 = 595, [P1 /XYZ 95 100 0] goes back to
    // x = 100 and y = 595 - 95 = 500.
    const auto x = items[2], y = items[3];
    items[2] = y;
    items[3] = from_top(x);
  } else if ((kind == "/FitV" || kind == "/FitBV") && usable(1, true)) {
    // A left edge on the turned page was a top edge before: with y1 = 595, /FitV 95 goes back to
    // /FitH 500.
    items[1] = name(kind == "/FitV" ? "/FitH" : "/FitBH");
    items[2] = from_top(items[2]);
  } else if ((kind == "/FitH" || kind == "/FitBH") && usable(1, true)) {
    // The turned page's y' is the old x unchanged, so the number stays and the kind alone changes:
    // /FitH 120 goes back to /FitV 120.
    items[1] = name(kind == "/FitH" ? "/FitV" : "/FitBV");
  } else if (kind == "/FitR" && usable(4, false)) {
    // The corners swap roles, so all four are copied first. With y1 = 615, /FitR 215 10 595 300
    // gives left 10, bottom 615 - 595 = 20, right 300 and top 615 - 215 = 400.
    const auto a = items[2], b = items[3], c = items[4], d = items[5];
    items[2] = b;
    items[3] = from_top(c);
    items[4] = d;
    items[5] = from_top(a);
  } else {
    return std::nullopt;
  }
  return items;
}

bool same_number(double a, double b) {
  // The tolerance is 1e-6 up to a magnitude of 1 and grows with `a` beyond it: at 500 it is
  // 0.0005.
  return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a));
}

// Item by item after the page: numbers within rounding, anything else as
// written.
bool same_after_page(std::vector<QPDFObjectHandle> a, std::vector<QPDFObjectHandle> b) {
  if (a.size() != b.size()) return false;
  // Item 0 is skipped because the page's object id may differ between files; expect_turned
  // compares the page by number.
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i].isNumber() && b[i].isNumber()) {
      if (!same_number(a[i].getNumericValue(), b[i].getNumericValue())) return false;
    } else if (a[i].unparse() != b[i].unparse()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::map<std::string, QPDFObjectHandle> all(QPDF& pdf) { return Finder(pdf).all(); }

std::string text(QPDF& pdf, QPDFObjectHandle dest) {
  const int page = page_of(page_numbers(pdf), dest);
  std::string out = "[";
  for (int i = 0; i < dest.getArrayNItems(); ++i) {
    if (i > 0) out += " ";
    // A first item that leads to no page of this document is written as it stands.
    if (i == 0 && page > 0) {
      out.append("P").append(std::to_string(page));
    } else {
      out += dest.getArrayItem(i).unparse();
    }
  }
  return out + "]";
}

int expect_turned(const std::string& input, const std::string& output) {
  // The input as the tool reads it, which QPDF 12 alone cannot always.
  const uprightify::Document document = uprightify::read_pdf(input);
  QPDF& before = document.pdf();
  QPDF after;
  after.processFile(output.c_str());
  std::map<int, double> tops;  // page number -> old top edge, for turned pages
  int number = 1;
  for (auto& page : QPDFPageDocumentHelper(before).getAllPages()) {
    // The box may be inherited from the page tree, so it is looked up as an attribute and not as
    // the page's own key.
    auto box = uprightify::mediabox_to_tuple(page.getAttribute("/MediaBox", false));
    if (uprightify::is_landscape(box)) tops[number] = box.y1;
    ++number;
  }
  const auto old_numbers = page_numbers(before), new_numbers = page_numbers(after);
  auto now = all(after);
  int turned = 0;
  for (auto& [path, old_dest] : all(before)) {
    SCOPED_TRACE(path + ": " + text(before, old_dest));
    auto it = now.find(path);
    if (it == now.end()) {
      ADD_FAILURE() << "destination lost";
      continue;
    }
    QPDFObjectHandle new_dest = it->second;
    const int page = page_of(old_numbers, old_dest);
    EXPECT_EQ(page_of(new_numbers, new_dest), page) << text(after, new_dest);
    auto top = tops.find(page);
    if (page == 0 || top == tops.end()) {
      // Compared as text, with the page as P<number>, so renumbered objects make no difference.
      EXPECT_EQ(text(after, new_dest), text(before, old_dest));
      continue;
    }
    ++turned;
    auto back = turned_back(new_dest, top->second);
    const auto old_items = old_dest.getArrayAsVector();
    // Without a way back the destination was malformed, and its items must equal the input's
    // unturned.
    EXPECT_TRUE(back ? same_after_page(*back, old_items)
                     : same_after_page(new_dest.getArrayAsVector(), old_items))
        << "now " << text(after, new_dest);
  }
  return turned;
}

}  // namespace destinations
