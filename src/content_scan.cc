#include "content_scan.h"

#include <array>

#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFTokenizer.hh>

namespace uprightify {

namespace {

enum ByteClass : unsigned char { kRegular, kWhite, kDelimiter };

constexpr std::array<ByteClass, 256> make_classes() {
  std::array<ByteClass, 256> classes{};
  // QPDF's tokenizer also takes a vertical tab for white space.
  for (unsigned char c : {' ', '\n', '\r', '\t', '\f', '\0', '\v'}) classes[c] = kWhite;
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
    classes[c] = kDelimiter;
  return classes;
}

constexpr std::array<ByteClass, 256> kClasses = make_classes();

// The bytes that can start a string, comment, hex string or dictionary,
// or be the first of a q, Q or ID operator.
constexpr std::array<bool, 256> make_interesting() {
  std::array<bool, 256> interesting{};
  for (unsigned char c : {'(', ')', '<', '>', '%', 'q', 'Q', 'I'}) interesting[c] = true;
  return interesting;
}

constexpr std::array<bool, 256> kInteresting = make_interesting();

// The bytes that matter inside a string: text mostly holds none of them.
constexpr std::array<bool, 256> make_string_special() {
  std::array<bool, 256> special{};
  for (unsigned char c : {'(', ')', '\\'}) special[c] = true;
  return special;
}

constexpr std::array<bool, 256> kStringSpecial = make_string_special();

bool is_space(char c) { return kClasses[static_cast<unsigned char>(c)] == kWhite; }

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Page content is mostly numbers and operators that none of this is
// about, so between tokens of interest the scan only looks for the next
// interesting byte. q, Q and ID are operators only as whole words: the
// byte before is not part of a word or name, the byte after ends it.
void QuickStackScanner::feed(std::string_view piece) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = begin + piece.size();
  const auto* p = begin;
  while (p < end) {
    switch (state_) {
      case State::kNormal: {
        while (p < end && !kInteresting[*p]) ++p;
        if (p == end) break;
        const unsigned char c = *p;
        const unsigned char before = p > begin ? p[-1] : last_;
        ++p;
        switch (c) {
          case '%': state_ = State::kComment; break;
          case '(':
            state_ = State::kString;
            string_depth_ = 1;
            escaped_ = false;
            break;
          case '<': state_ = State::kLess; break;
          case '>': state_ = State::kGreater; break;
          case ')': uncertain(); break;
          default:                                                     // q, Q or I
            if (kClasses[before] == kRegular || before == '/') break;  // inside a word or name
            state_ = State::kCandidate;
            candidate_ = static_cast<char>(c);
            candidate_start_ = offset_ + static_cast<size_t>(p - 1 - begin);
            candidate_seen_d_ = false;
            break;
        }
        break;
      }
      case State::kCandidate:
        if (candidate_ == 'I' && !candidate_seen_d_) {
          if (*p == 'D') {
            candidate_seen_d_ = true;
            ++p;
            break;
          }
        } else if (kClasses[*p] != kRegular) {
          end_candidate();
        }
        state_ = State::kNormal;  // the byte at p is looked at afresh
        break;
      case State::kComment:
        while (p < end && *p != '\n' && *p != '\r') ++p;
        if (p < end) state_ = State::kNormal;
        break;
      case State::kString:
        while (p < end) {
          if (escaped_) {
            escaped_ = false;
            ++p;
            continue;
          }
          while (p < end && !kStringSpecial[*p]) ++p;
          if (p == end) break;
          const unsigned char c = *p++;
          if (c == '\\') {
            escaped_ = true;
          } else if (c == '(') {
            ++string_depth_;
          } else if (--string_depth_ == 0) {
            state_ = State::kNormal;
            break;
          }
        }
        break;
      case State::kHex:
        for (; p < end; ++p) {
          if (*p == '>') {
            state_ = State::kNormal;
            ++p;
            break;
          }
          if (!is_hex(*p) && kClasses[*p] != kWhite) uncertain();
        }
        break;
      case State::kLess:
        if (*p == '<') {  // a dictionary
          state_ = State::kNormal;
          ++p;
        } else {
          state_ = State::kHex;
        }
        break;
      case State::kGreater:
        state_ = State::kNormal;
        if (*p == '>') {
          ++p;
        } else {
          uncertain();  // a lone '>'
        }
        break;
    }
  }
  if (!piece.empty()) last_ = end[-1];
  offset_ += piece.size();
}

void QuickStackScanner::end_candidate() {
  if (candidate_ == 'q') {
    ++depth_;
  } else if (candidate_ == 'Q') {
    if (depth_ == 0) {
      use_.unmatched_restores.push_back(candidate_start_);
    } else {
      --depth_;
    }
  } else if (candidate_seen_d_) {
    // Inline image data: where it ends takes more than a scan of tokens.
    uncertain();
  }
}

StackUse QuickStackScanner::finish() {
  switch (state_) {
    case State::kCandidate: end_candidate(); break;
    case State::kNormal:
    case State::kComment: break;
    default: uncertain();  // ends inside a string, hex string or '<' / '>'
  }
  state_ = State::kNormal;
  use_.left_open = depth_;
  return use_;
}

StackUse careful_stack_use(std::string_view content) {
  const StackUse kUncertain{false, {}, 0};
  StackUse use;
  auto input = std::make_shared<BufferInputSource>("content", std::string(content));
  QPDFTokenizer tokenizer;
  tokenizer.allowEOF();
  size_t depth = 0;
  for (;;) {
    auto token = tokenizer.readToken(input, "content", /*allow_bad=*/true);
    switch (token.getType()) {
      case QPDFTokenizer::tt_eof: use.left_open = depth; return use;
      case QPDFTokenizer::tt_bad: return kUncertain;
      case QPDFTokenizer::tt_word:
        if (token.getValue() == "q") {
          ++depth;
        } else if (token.getValue() == "Q") {
          if (depth == 0) {
            use.unmatched_restores.push_back(static_cast<size_t>(input->getLastOffset()));
          } else {
            --depth;
          }
        } else if (token.getValue() == "ID") {
          // One whitespace byte, then the image data up to the EI that
          // QPDF judges to be the real end.
          char ch;
          if (input->read(&ch, 1) != 1 || !is_space(ch)) return kUncertain;
          tokenizer.expectInlineImage(input);
          if (tokenizer.readToken(input, "content", true).getType() !=
              QPDFTokenizer::tt_inline_image) {
            return kUncertain;
          }
        }
        break;
      default: break;
    }
  }
}

StackUse stack_use(std::string_view content) {
  QuickStackScanner quick;
  quick.feed(content);
  StackUse use = quick.finish();
  if (use.certain && use.balanced()) return use;
  return careful_stack_use(content);
}

std::string rebalanced(std::string_view content, const StackUse& use) {
  if (!use.certain || use.balanced()) return std::string(content);
  std::string out;
  out.reserve(content.size() + 2 * use.left_open);
  size_t from = 0;
  for (size_t at : use.unmatched_restores) {
    out.append(content.substr(from, at - from));
    from = at + 1;  // the Q itself
  }
  out.append(content.substr(from));
  for (size_t i = 0; i < use.left_open; ++i) out += "\nQ";
  return out;
}

}  // namespace uprightify
