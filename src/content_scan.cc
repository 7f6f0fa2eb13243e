#include "content_scan.h"

#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFTokenizer.hh>

namespace uprightify {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool is_delimiter(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']':
    case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void QuickStackScanner::feed(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i, ++offset_) {
    const char c = piece[i];
    switch (state_) {
      case State::kWord:
        if (!is_space(c) && !is_delimiter(c)) {
          if (word_length_ < 2) word_[word_length_] = c;
          ++word_length_;
          continue;
        }
        end_word();
        break;  // c starts the next token
      case State::kName:
        if (!is_space(c) && !is_delimiter(c)) continue;
        break;
      case State::kComment:
        if (c == '\n' || c == '\r') state_ = State::kSpace;
        continue;
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '(') {
          ++string_depth_;
        } else if (c == ')' && --string_depth_ == 0) {
          state_ = State::kSpace;
        }
        continue;
      case State::kHex:
        if (c == '>') {
          state_ = State::kSpace;
        } else if (!is_hex(c) && !is_space(c)) {
          uncertain();
        }
        continue;
      case State::kLess:
        if (c == '<') {  // dictionary
          state_ = State::kSpace;
          continue;
        }
        state_ = State::kHex;
        if (!is_hex(c) && !is_space(c) && c != '>') uncertain();
        if (c == '>') state_ = State::kSpace;
        continue;
      case State::kGreater:
        state_ = State::kSpace;
        if (c == '>') continue;
        uncertain();  // a lone '>'
        break;
      case State::kSpace:
        break;
    }
    // Between tokens: c starts one.
    state_ = State::kSpace;
    if (is_space(c)) continue;
    switch (c) {
      case '%': state_ = State::kComment; break;
      case '(': state_ = State::kString; string_depth_ = 1; escaped_ = false; break;
      case '<': state_ = State::kLess; break;
      case '>': state_ = State::kGreater; break;
      case '/': state_ = State::kName; break;
      case ')': uncertain(); break;
      case '[': case ']': case '{': case '}': break;
      default:
        state_ = State::kWord;
        word_start_ = offset_;
        word_length_ = 1;
        word_[0] = c;
        break;
    }
  }
}

void QuickStackScanner::end_word() {
  state_ = State::kSpace;
  if (word_length_ == 1 && word_[0] == 'q') {
    ++depth_;
  } else if (word_length_ == 1 && word_[0] == 'Q') {
    if (depth_ == 0) {
      use_.unmatched_restores.push_back(word_start_);
    } else {
      --depth_;
    }
  } else if (word_length_ == 2 && word_[0] == 'I' && word_[1] == 'D') {
    // Inline image data: where it ends takes more than a scan of tokens.
    uncertain();
  }
}

StackUse QuickStackScanner::finish() {
  switch (state_) {
    case State::kWord: end_word(); break;
    case State::kSpace: case State::kName: case State::kComment: break;
    default: uncertain();  // ends inside a string, hex string or '<' / '>'
  }
  use_.left_open = depth_;
  return use_;
}

StackUse careful_stack_use(std::string_view content) {
  StackUse use;
  auto input = std::make_shared<BufferInputSource>(
      "content", std::string(content));
  QPDFTokenizer tokenizer;
  tokenizer.allowEOF();
  size_t depth = 0;
  for (;;) {
    auto token = tokenizer.readToken(input, "content", /*allow_bad=*/true);
    switch (token.getType()) {
      case QPDFTokenizer::tt_eof:
        use.left_open = depth;
        return use;
      case QPDFTokenizer::tt_bad:
        return StackUse{.certain = false};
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
          if (input->read(&ch, 1) != 1 || !is_space(ch)) return StackUse{.certain = false};
          tokenizer.expectInlineImage(input);
          if (tokenizer.readToken(input, "content", true).getType() !=
              QPDFTokenizer::tt_inline_image) {
            return StackUse{.certain = false};
          }
        }
        break;
      default:
        break;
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
