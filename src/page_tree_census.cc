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
using ReachedAgain = std::function<void(QPDFObjectHandle& node)>;

// Walks the page tree depth first and hands each node to `done`, once its
// kids are walked, with what is below it, and each kid that QPDF would
// list as a page to `listed`, in the order QPDF lists them; returns what
// is below the root, and each node reached again to `again`. Iteratively:
// a damaged tree may be deeper than the stack.
PageTreeCensus walk(QPDF& pdf, const NodeDone& done, const Listed& listed = nullptr,
                    const ReachedAgain& again = nullptr) {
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
  // A node is reached again where either QPDF would say so: QPDF 11
  // knows every node written in place by the one id (0 0), and walks
  // each all the same here, as one cannot hold itself; QPDF 12 also takes
  // a /Kids array by reference, met again, for a loop.
  auto enter = [&](QPDFObjectHandle node) {
    if (!walked.insert(node.getObjGen()).second) {
      if (again) again(node);
      if (node.isIndirect()) return;
    }
    auto kids = node.getKey("/Kids");
    if (kids.isIndirect() && !walked.insert(kids.getObjGen()).second && again) again(node);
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
  std::optional<Failed> loop_failure;
  auto note_loop = [&](QPDFObjectHandle& node) {
    if (loop_failure) return;
    loop_failure = PdfError(pdf.getFilename() + " (object " + node.getObjGen().unparse(' ') +
                            "): Loop detected in /Pages structure (getAllPages)");
  };
  PageTreeCensus census = walk(pdf, nullptr, read_mediabox, note_loop);
  census.mediabox_failure = mediabox_failure;
  census.loop_failure = loop_failure;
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
