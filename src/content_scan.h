// Finding the q and Q operators of page content, so that a page that
// restores more graphics states than it saves cannot undo the turn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace uprightify {

// How content uses the graphics state stack.
struct StackUse {
  bool certain = true;                     // false: it could not be read for sure
  std::vector<size_t> unmatched_restores;  // offsets of Q with no q to restore
  size_t left_open = 0;                    // q never restored

  bool balanced() const { return unmatched_restores.empty() && left_open == 0; }
  bool operator==(const StackUse& o) const {
    return certain == o.certain && unmatched_restores == o.unmatched_restores &&
           left_open == o.left_open;
  }
};

// A small scanner that only knows what it takes to find q and Q: strings,
// comments, hex strings, dictionaries, names and words. It reads content
// in pieces of any size. Anything it cannot be sure of, inline images and
// malformed tokens included, makes the result uncertain.
class QuickStackScanner {
 public:
  void feed(std::string_view piece);
  StackUse finish();

 private:
  enum class State { kNormal, kCandidate, kComment, kString, kHex, kLess, kGreater };

  void end_candidate();
  void uncertain() { use_.certain = false; }

  State state_ = State::kNormal;
  StackUse use_;
  size_t offset_ = 0;         // of the next byte fed
  unsigned char last_ = ' ';  // the byte before the next one fed
  char candidate_ = 0;        // q, Q or I: an operator if the word ends here
  size_t candidate_start_ = 0;
  bool candidate_seen_d_ = false;
  int string_depth_ = 0;
  bool escaped_ = false;
  size_t depth_ = 0;  // q not yet restored
};

// The same facts read with QPDF's own tokenizer, which knows where inline
// image data ends. Slower; for content the quick scan is not sure of.
StackUse careful_stack_use(std::string_view content);

// What the tool draws: the quick scan, and the careful one only when the
// quick one finds an imbalance or is unsure.
StackUse stack_use(std::string_view content);

// The content with every unmatched Q left out and every q it leaves open
// closed at the end. Content that could not be read for sure stays as is.
std::string rebalanced(std::string_view content, const StackUse& use);

}  // namespace uprightify
