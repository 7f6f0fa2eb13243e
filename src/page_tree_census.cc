#include "page_tree_census.h"

#include <set>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

namespace uprightify {

PageTreeCensus take_census(QPDF& pdf) {
  PageTreeCensus census;
  auto root = pdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return census;
  std::set<QPDFObjGen> walked;
  // Iteratively: a damaged tree may be deeper than the stack.
  std::vector<QPDFObjectHandle> nodes{root};
  while (!nodes.empty()) {
    auto node = nodes.back();
    nodes.pop_back();
    if (node.isIndirect() && !walked.insert(node.getObjGen()).second) continue;
    auto kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (auto& kid : kids.aitems()) {
      if (!kid.isDictionary()) {
        ++census.lost;
      } else if (kid.hasKey("/Kids")) {
        nodes.push_back(kid);
      } else if (auto type = kid.getKey("/Type"); !type.isName() || type.isNameAndEquals("/Page")) {
        ++census.pages;
      } else if (!type.isNameAndEquals("/Pages")) {
        ++census.lost;  // another object under a page's number
      }                 // else a node without kids, which holds nothing
    }
  }
  return census;
}

}  // namespace uprightify
