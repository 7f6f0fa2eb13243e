#include "page_tree_census.h"

#include <functional>
#include <set>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

namespace uprightify {

namespace {

using NodeDone = std::function<void(QPDFObjectHandle& node, const PageTreeCensus& below)>;

// Walks the page tree depth first and hands each node to `done`, once its
// kids are walked, with what is below it; returns what is below the root.
// Iteratively: a damaged tree may be deeper than the stack.
PageTreeCensus walk(QPDF& pdf, const NodeDone& done) {
  struct Node {
    QPDFObjectHandle node;
    std::vector<QPDFObjectHandle> kids;
    size_t next = 0;
    PageTreeCensus below;
  };
  auto root = pdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return {};
  std::set<QPDFObjGen> walked;
  std::vector<Node> path;
  auto enter = [&](QPDFObjectHandle node) {
    if (node.isIndirect() && !walked.insert(node.getObjGen()).second) return;
    auto kids = node.getKey("/Kids");
    path.push_back(
        {node, kids.isArray() ? kids.getArrayAsVector() : std::vector<QPDFObjectHandle>{}});
  };
  enter(root);
  PageTreeCensus total;
  while (!path.empty()) {
    Node& at = path.back();
    if (at.next == at.kids.size()) {
      if (done) done(at.node, at.below);
      const PageTreeCensus below = at.below;
      path.pop_back();
      PageTreeCensus& above = path.empty() ? total : path.back().below;
      above.pages += below.pages;
      above.lost += below.lost;
      continue;
    }
    auto kid = at.kids[at.next++];
    if (!kid.isDictionary()) {
      ++at.below.lost;
    } else if (kid.hasKey("/Kids")) {
      enter(kid);  // `at` is no longer to be used
    } else if (auto type = kid.getKey("/Type"); !type.isName() || type.isNameAndEquals("/Page")) {
      ++at.below.pages;
    } else if (!type.isNameAndEquals("/Pages")) {
      ++at.below.lost;  // another object under a page's number
    }                   // else a node without kids, which holds nothing
  }
  return total;
}

}  // namespace

PageTreeCensus take_census(QPDF& pdf) { return walk(pdf, nullptr); }

void set_page_counts(QPDF& pdf) {
  walk(pdf, [](QPDFObjectHandle& node, const PageTreeCensus& below) {
    const auto pages = static_cast<long long>(below.pages);
    auto count = node.getKey("/Count");
    if (!count.isInteger() || count.getIntValue() != pages) {
      node.replaceKey("/Count", QPDFObjectHandle::newInteger(pages));
    }
  });
}

}  // namespace uprightify
