#include "page_tree_census.h"

#include <functional>
#include <set>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "pdf_numbers.h"

namespace uprightify {

namespace {

using NodeDone = std::function<void(QPDFObjectHandle& node, const PageTreeCensus& below)>;
using Listed = std::function<void(QPDFObjectHandle& kid)>;

// Walks the page tree depth first and hands each node to `done`, once its
// kids are walked, with what is below it, and each kid that QPDF would
// list as a page to `listed`, in the order QPDF lists them; returns what
// is below the root. Iteratively: a damaged tree may be deeper than the
// stack.
PageTreeCensus walk(QPDF& pdf, const NodeDone& done, const Listed& listed = nullptr) {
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
    if (listed && !(kid.isDictionary() && kid.hasKey("/Kids"))) listed(kid);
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

PageTreeCensus take_census(QPDF& pdf) {
  std::optional<Failed> mediabox_failure;
  auto read_mediabox = [&](QPDFObjectHandle& kid) {
    if (mediabox_failure) return;
    try {
      if (!kid.isDictionary()) throw Failure("Mediabox not found.");
      mediabox_to_tuple(QPDFPageObjectHelper(kid).getAttribute("/MediaBox", false));
    } catch (const Failed& failed) {
      mediabox_failure = failed;
    }
  };
  PageTreeCensus census = walk(pdf, nullptr, read_mediabox);
  census.mediabox_failure = mediabox_failure;
  return census;
}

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
