#include "file_scan.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>

namespace uprightify {

namespace {

// White space as QPDF's tokenizer reads it: PDF's own (NUL among it),
// and the vertical tab.
bool is_white(char c) {
  return c == '\0' || c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
}

bool is_delimiter(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%': return true;
    default: return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a token may end just before `at`: at the end, or at white
// space or a delimiter.
bool ends_token(std::string_view bytes, size_t at) {
  return at >= bytes.size() || is_white(bytes[at]) || is_delimiter(bytes[at]);
}

// Whether a token may begin at `at`: at the start, or after white space
// or a delimiter.
bool begins_token(std::string_view bytes, size_t at) {
  return at == 0 || is_white(bytes[at - 1]) || is_delimiter(bytes[at - 1]);
}

// Every place where `word` stands as a whole token, a name or a keyword.
std::vector<size_t> word_places(std::string_view bytes, std::string_view word) {
  std::vector<size_t> places;
  for (size_t at = bytes.find(word); at != std::string_view::npos; at = bytes.find(word, at + 1)) {
    if ((word[0] == '/' || begins_token(bytes, at)) && ends_token(bytes, at + word.size())) {
      places.push_back(at);
    }
  }
  return places;
}

// An object header, `N G obj`, where it begins and where its `obj` ends.
struct Header {
  size_t begin = 0, after = 0;
  int number = 0, generation = 0;
};

// The digits that end just before `end`, at most `most` of them, as a
// token of their own; their start, or nothing.
std::optional<size_t> digits_before(std::string_view bytes, size_t end, size_t most) {
  size_t begin = end;
  while (begin > 0 && is_digit(bytes[begin - 1])) {
    if (end - begin == most) return std::nullopt;
    --begin;
  }
  if (begin == end) return std::nullopt;
  return begin;
}

size_t white_before(std::string_view bytes, size_t end) {
  while (end > 0 && is_white(bytes[end - 1])) --end;
  return end;
}

long long number_of(std::string_view digits) {
  long long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// An integer token's value; -1 for one too long to be any offset, length
// or number the tool takes.
long long integer_of(const QPDFTokenizer::Token& token) {
  std::string_view text = token.getValue();
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return -1;
  for (char c : text) {
    if (!is_digit(c)) return -1;
  }
  return negative ? -number_of(text) : number_of(text);
}

// Every `N G obj` in the file, with any white space between its words;
// in file order. The words are looked for backwards from each `obj`: each
// byte is looked at by one header at most.
std::vector<Header> find_headers(std::string_view bytes) {
  std::vector<Header> headers;
  for (size_t obj = bytes.find("obj"); obj != std::string_view::npos;
       obj = bytes.find("obj", obj + 1)) {
    if (!ends_token(bytes, obj + 3)) continue;
    const size_t generation_end = white_before(bytes, obj);
    if (generation_end == obj) continue;
    const auto generation_begin = digits_before(bytes, generation_end, 5);
    if (!generation_begin) continue;
    const size_t number_end = white_before(bytes, *generation_begin);
    if (number_end == *generation_begin) continue;
    const auto number_begin = digits_before(bytes, number_end, 7);
    if (!number_begin || !begins_token(bytes, *number_begin)) continue;
    const long long number = number_of(bytes.substr(*number_begin, number_end - *number_begin));
    const long long generation =
        number_of(bytes.substr(*generation_begin, generation_end - *generation_begin));
    // Generation 65535 is only ever that of a free entry.
    if (number < 1 || number > kHighestObjectNumber || generation >= 65535) continue;
    headers.push_back(
        {*number_begin, obj + 3, static_cast<int>(number), static_cast<int>(generation)});
  }
  return headers;
}

// Every `endstream`, and where the white space before it begins: a
// stream's /Length may end anywhere in it.
struct Endstream {
  size_t at = 0, white_from = 0;
};

std::vector<Endstream> find_endstreams(std::string_view bytes) {
  std::vector<Endstream> found;
  for (size_t at = bytes.find("endstream"); at != std::string_view::npos;
       at = bytes.find("endstream", at + 1)) {
    if (ends_token(bytes, at + 9)) found.push_back({at, white_before(bytes, at)});
  }
  return found;
}

// Where the white space and comments that begin at `at` end, as the
// tokenizer reads past them.
size_t skip_ignorable(std::string_view bytes, size_t at) {
  while (at < bytes.size()) {
    if (is_white(bytes[at])) {
      ++at;
    } else if (bytes[at] == '%') {
      const size_t eol = bytes.find_first_of("\r\n", at);
      at = eol == std::string_view::npos ? bytes.size() : eol;
    } else {
      break;
    }
  }
  return at;
}

// The tokens of bytes[begin, end), as QPDF's tokenizer reads them; the
// window's end is the end of the input, so that nothing read here runs
// past it.
class Tokens {
 public:
  Tokens(std::string_view bytes, size_t begin, size_t end)
      : bytes_(bytes.substr(begin, end - begin)),
        buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes_.data())), bytes_.size()),
        input_(std::make_shared<BufferInputSource>("damaged file", &buffer_)) {
    tokenizer_.allowEOF();
  }

  // The next token that is neither white space nor a comment, and where
  // it begins. A token cut short by the end of the window reads as the end.
  QPDFTokenizer::Token next(size_t* begin = nullptr) {
    const size_t at = skip_ignorable(tell());
    seek(at);
    auto token = tokenizer_.readToken(input_, "damaged file", /*allow_bad=*/true);
    const auto type = token.getType();
    if ((type == QPDFTokenizer::tt_bad && at_end()) ||
        (tell() == at && type != QPDFTokenizer::tt_eof)) {
      return {QPDFTokenizer::tt_eof, ""};
    }
    if (begin) *begin = at;
    return token;
  }

  size_t tell() { return static_cast<size_t>(input_->tell()); }
  void seek(size_t at) { input_->seek(static_cast<qpdf_offset_t>(at), SEEK_SET); }
  bool at_end() { return tell() >= bytes_.size(); }

 private:
  size_t skip_ignorable(size_t at) const { return uprightify::skip_ignorable(bytes_, at); }

  std::string_view bytes_;
  Buffer buffer_;
  std::shared_ptr<BufferInputSource> input_;
  QPDFTokenizer tokenizer_;
};

// One whole object in a window: where its tokens begin and end, what its
// first token was, and the integer where it is one.
struct Value {
  size_t begin = 0, end = 0;
  QPDFTokenizer::token_type_e type = QPDFTokenizer::tt_bad;
  long long integer = 0;
};

// Reads the one object that begins at the tokens' place: a bracket's
// contents to its matching bracket (a closing one that matches none is
// passed over, as QPDF's parser does), `N G R` whole, any other token
// alone. Nothing where the window ends first. Leaves the tokens after it.
std::optional<Value> read_value(Tokens& tokens) {
  Value value;
  auto token = tokens.next(&value.begin);
  value.type = token.getType();
  switch (value.type) {
    case QPDFTokenizer::tt_eof: return std::nullopt;
    case QPDFTokenizer::tt_integer: {
      value.end = tokens.tell();
      value.integer = integer_of(token);
      auto generation = tokens.next();
      if (generation.getType() == QPDFTokenizer::tt_integer && tokens.next().isWord("R")) {
        value.end = tokens.tell();
        value.type = QPDFTokenizer::tt_word;  // a reference, not a number
      }
      tokens.seek(value.end);
      return value;
    }
    case QPDFTokenizer::tt_array_open:
    case QPDFTokenizer::tt_dict_open: break;
    default: value.end = tokens.tell(); return value;
  }
  std::vector<QPDFTokenizer::token_type_e> open = {value.type};
  while (!open.empty()) {
    const auto type = tokens.next().getType();
    switch (type) {
      case QPDFTokenizer::tt_eof: return std::nullopt;
      case QPDFTokenizer::tt_array_open:
      case QPDFTokenizer::tt_dict_open: open.push_back(type); break;
      case QPDFTokenizer::tt_array_close:
        if (open.back() == QPDFTokenizer::tt_array_open) open.pop_back();
        break;
      case QPDFTokenizer::tt_dict_close:
        if (open.back() == QPDFTokenizer::tt_dict_open) open.pop_back();
        break;
      default: break;
    }
  }
  value.end = tokens.tell();
  return value;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the name /Encrypt stands in `text`, each of its characters
// written as it is or as a #xx escape, as the tokenizer reads a name.
bool names_encrypt(std::string_view text) {
  const std::string_view encrypt = "Encrypt";
  for (size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    size_t p = at + 1, matched = 0;
    while (p < text.size() && !is_white(text[p]) && !is_delimiter(text[p])) {
      char c = text[p++];
      if (c == '#' && p + 1 < text.size() && hex_value(text[p]) >= 0 &&
          hex_value(text[p + 1]) >= 0) {
        c = static_cast<char>(16 * hex_value(text[p]) + hex_value(text[p + 1]));
        p += 2;
      }
      if (matched == encrypt.size() || c != encrypt[matched]) {
        matched = encrypt.size() + 1;  // another name
        break;
      }
      ++matched;
    }
    if (matched == encrypt.size() && ends_token(text, p)) return true;
  }
  return false;
}

bool is_null(QPDFObjectHandle value) { return !value.isIndirect() && value.isNull(); }

// A security handler's dictionary, the password one's or the public-key
// one's: what an /Encrypt names.
bool is_encryption_dictionary(QPDFObjectHandle dict) {
  // Only the keys are looked at: a value by reference reads as null here.
  auto filter = dict.getKey("/Filter");
  return (filter.isName() || filter.isIndirect()) &&
         ((dict.hasKey("/O") && dict.hasKey("/U")) || dict.hasKey("/Recipients"));
}

// What the object streams of a file may decode to, together: many times
// what object streams written by any writer inflate to (the text of
// dictionaries deflates a few times over), so that a file of a few MB that
// inflates to GB holds the tool no longer than a file of its size; past
// it, what an object stream holds is not read, as where it fails to decode.
constexpr size_t kDecodedPerByte = 16;
constexpr size_t kDecodedAtLeast = 1 << 20;

// An object stream to look into once every top-level object is known.
struct ObjectStream {
  Position at;
  size_t data_begin = 0, data_end = 0;
  long long count = 0, first = 0;
  bool deflated = false;
};

class FileScan {
 public:
  explicit FileScan(std::string_view bytes)
      : bytes_(bytes), decode_budget_(kDecodedPerByte * bytes.size() + kDecodedAtLeast) {
    // The references the dictionaries hold are only noted, never followed:
    // this stands in for the document they belong to.
    scratch_.setSuppressWarnings(true);
    scratch_.emptyPDF();
  }

  ScannedFile scan() {
    result_.header_at = pdf_header_at(bytes_);
    headers_ = find_headers(bytes_);
    endstreams_ = find_endstreams(bytes_);
    endobjs_ = word_places(bytes_, "endobj");
    const std::vector<size_t> trailers = word_places(bytes_, "trailer");
    // Objects and trailers in file order; what lies within an object or
    // trailer read whole is part of it.
    size_t h = 0, t = 0, cursor = 0;
    while (h < headers_.size() || t < trailers.size()) {
      if (t == trailers.size() || (h < headers_.size() && headers_[h].begin < trailers[t])) {
        if (headers_[h].begin >= cursor) cursor = std::max(cursor, read_object(h));
        ++h;
      } else {
        if (trailers[t] >= cursor) cursor = std::max(cursor, read_trailer(trailers[t], h));
        ++t;
      }
    }
    for (const auto& stream : object_streams_) look_into(stream);
    set_stream_lengths();
    if (encryption_named_between_objects()) result_.encrypted = true;
    return std::move(result_);
  }

 private:
  // Where the window of the header or trailer at `at` ends: at the next
  // header after it, or the end of the file.
  size_t window_end(size_t after_header) const {
    return after_header < headers_.size() ? headers_[after_header].begin : bytes_.size();
  }

  QPDFObjectHandle parsed(size_t begin, size_t end, const std::string& what) {
    try {
      return QPDFObjectHandle::parse(&scratch_, std::string(bytes_.substr(begin, end - begin)),
                                     what);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      return QPDFObjectHandle::newNull();
    }
  }

  // Reads the object whose header is headers_[h]; returns where it ends,
  // or where it began where it is not whole within its window.
  size_t read_object(size_t h) {
    const Header& header = headers_[h];
    const size_t end = window_end(h + 1);
    Tokens tokens(bytes_, header.begin, end);
    // QPDF reads the header again where the table the tool writes says the
    // object is: it must read as the same number and generation.
    auto number = tokens.next(), generation = tokens.next(), obj = tokens.next();
    if (!number.isInteger() || integer_of(number) != header.number || !generation.isInteger() ||
        integer_of(generation) != header.generation || !obj.isWord("obj")) {
      return header.begin;
    }
    const auto value = read_value(tokens);
    if (!value) return header.begin;
    ObjectCopy copy;
    copy.at = {static_cast<qpdf_offset_t>(header.begin), 0};
    copy.generation = header.generation;
    size_t object_end = header.begin + value->end;
    if (value->type == QPDFTokenizer::tt_integer) {
      integers_[header.number] = {header.generation, value->integer};
    } else {
      integers_.erase(header.number);
    }
    if (value->type == QPDFTokenizer::tt_dict_open) {
      auto dict = parsed(header.begin + value->begin, header.begin + value->end,
                         "object " + std::to_string(header.number));
      const size_t stream_keyword = tokens.tell();
      if (tokens.next().isWord("stream")) {
        object_end = skip_stream_data(header.begin + tokens.tell(), end, dict, copy, header.number);
        if (dict.isDictionary() && dict.getKey("/Type").isNameAndEquals("/XRef")) {
          note_trailer(header.begin, dict);
        }
      } else {
        tokens.seek(stream_keyword);
        describe(copy, dict);
      }
      if (dict.isDictionary() && is_encryption_dictionary(dict)) result_.encrypted = true;
      // A dictionary QPDF cannot parse may yet say /Encrypt to another reader.
      if (!dict.isDictionary() &&
          names_encrypt(bytes_.substr(header.begin + value->begin, value->end - value->begin))) {
        result_.encrypted = true;
      }
    }
    complete_.emplace_back(header.begin, object_end);
    keep(header.number, std::move(copy));
    return object_end;
  }

  // Where the data of the stream whose `stream` keyword ends at `keyword_end`
  // begins: after its end of line, as QPDF reads it.
  size_t data_begin(size_t at) const {
    while (at < bytes_.size()) {
      const char c = bytes_[at];
      if (c == '\n') return at + 1;
      if (c == '\r') return at + 1 < bytes_.size() && bytes_[at + 1] == '\n' ? at + 2 : at + 1;
      if (c == '\0' || !is_white(c)) return at;
      ++at;
    }
    return at;
  }

  // The declared length of a stream, where it is a number, written in the
  // dictionary or in an object written before it.
  std::optional<long long> declared_length(QPDFObjectHandle dict) const {
    if (!dict.isDictionary()) return std::nullopt;
    auto length = dict.getKey("/Length");
    if (length.isIndirect()) {
      auto known = integers_.find(length.getObjectID());
      if (known == integers_.end() || known->second.first != length.getGeneration()) {
        return std::nullopt;
      }
      return known->second.second;
    }
    if (length.isInteger()) return length.getIntValue();
    return std::nullopt;
  }

  // Skips the stream's data: by its length where that lands on
  // `endstream` (white space between), by the next `endstream` otherwise,
  // to the end of the file where there is none. Returns where the stream
  // ends, after `endstream`.
  // The first `endstream` at or after `from`.
  std::vector<Endstream>::const_iterator endstream_from(size_t from) const {
    return std::lower_bound(endstreams_.begin(), endstreams_.end(), from,
                            [](const Endstream& e, size_t p) { return e.at < p; });
  }

  // The `endstream` that data ending at `landing` meets, white space
  // between; none where something else stands there.
  std::vector<Endstream>::const_iterator landing_on_endstream(size_t landing) const {
    auto found = endstream_from(landing);
    if (found != endstreams_.end() && found->white_from > landing) return endstreams_.end();
    return found;
  }

  // Skips the stream's data: by its length where that lands on
  // `endstream`, white space between; otherwise up to the next `endstream`
  // or `endobj`, whichever comes first, as QPDF's own mending takes it, or
  // where there is neither, the next object's header. Returns where the
  // stream ends. A stream whose length is not its own number, or misses,
  // is noted to be written out again with the length found.
  size_t skip_stream_data(size_t keyword_end, size_t window_end, QPDFObjectHandle dict,
                          const ObjectCopy& copy, int number) {
    const size_t begin = data_begin(keyword_end);
    const auto length = declared_length(dict);
    std::vector<Endstream>::const_iterator by_length = endstreams_.end();
    if (length && *length >= 0 &&
        static_cast<unsigned long long>(*length) <= bytes_.size() - begin) {
      by_length = landing_on_endstream(begin + static_cast<size_t>(*length));
    }
    size_t data_end = 0, end = 0;
    if (by_length != endstreams_.end()) {
      data_end = begin + static_cast<size_t>(*length);
      end = by_length->at + 9;
    } else {
      auto next = endstream_from(begin);
      auto endobj = std::lower_bound(endobjs_.begin(), endobjs_.end(), begin);
      if (endobj != endobjs_.end() && (next == endstreams_.end() || *endobj < next->at)) {
        data_end = end = *endobj;  // `endobj` itself is read as what lies between objects
      } else if (next != endstreams_.end()) {
        data_end = next->at;
        end = next->at + 9;
      } else {
        data_end = end = std::max(begin, window_end);
      }
      // Where the data ends is a guess: what it took in may be the file's
      // own trailer, which /Encrypt in it then speaks for.
      if (names_encrypt(bytes_.substr(begin, data_end - begin))) result_.encrypted = true;
    }
    if (!dict.isDictionary()) return end;
    auto declared = dict.getKey("/Length");
    if (declared.isIndirect() || by_length == endstreams_.end()) {
      streams_.push_back(
          {number, copy.at, dict, begin, data_end,
           declared.isIndirect() ? std::optional(declared.getObjGen()) : std::nullopt});
    }
    if (dict.getKey("/Type").isNameAndEquals("/ObjStm")) {
      note_object_stream(dict, copy.at, begin, std::max(begin, data_end));
    }
    return end;
  }

  // Writes out again, with the length found, each stream whose /Length
  // misses its `endstream`, so that QPDF reads every stream by its
  // /Length as it reads a sound one, and never looks for the end itself
  // (which costs it a look at every object, for each stream). A length by
  // reference is taken from the object's newest copy, as QPDF takes it,
  // which may be written after the stream.
  void set_stream_lengths() {
    for (auto& stream : streams_) {
      auto kept = result_.objects.find(stream.number);
      if (kept == result_.objects.end() || kept->second.at != stream.at) continue;  // a newer copy
      size_t data_end = stream.fallback_end;
      if (stream.length) {
        auto known = integers_.find(stream.length->getObj());
        if (known != integers_.end() && known->second.first == stream.length->getGen() &&
            known->second.second >= 0 &&
            static_cast<unsigned long long>(known->second.second) <= bytes_.size() - stream.begin) {
          const size_t landing = stream.begin + static_cast<size_t>(known->second.second);
          if (landing_on_endstream(landing) != endstreams_.end()) continue;  // QPDF reads it so
        }
      }
      auto fixed = stream.dict.shallowCopy();
      fixed.replaceKey(
          "/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data_end - stream.begin)));
      kept->second.fixed_dictionary = fixed.unparse();
      kept->second.data = bytes_.substr(stream.begin, data_end - stream.begin);
    }
    streams_.clear();
  }

  void note_object_stream(QPDFObjectHandle dict, Position at, size_t begin, size_t end) {
    auto count = dict.getKey("/N"), first = dict.getKey("/First"), filter = dict.getKey("/Filter");
    if (!count.isInteger() || !first.isInteger()) return;
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    const bool deflated = filter.isNameAndEquals("/FlateDecode");
    // Only what the tool can decode alone: deflated, or not at all, with
    // no predictor.
    if ((!deflated && !is_null(filter)) || !is_null(dict.getKey("/DecodeParms"))) return;
    object_streams_.push_back({at, begin, end, count.getIntValue(), first.getIntValue(), deflated});
  }

  // Notes what choosing the catalog needs of a dictionary.
  static void describe(ObjectCopy& copy, QPDFObjectHandle dict) {
    if (!dict.isDictionary()) return;
    copy.is_dictionary = true;
    copy.is_catalog = dict.getKey("/Type").isNameAndEquals("/Catalog");
    auto pages = dict.getKey("/Pages");
    if (pages.isIndirect()) {
      copy.pages = pages.getObjGen();
    } else {
      copy.pages_in_place = pages.isDictionary();
    }
  }

  void keep(int number, ObjectCopy copy) {
    auto kept = result_.objects.find(number);
    if (kept == result_.objects.end()) {
      result_.objects.emplace(number, std::move(copy));
    } else if (copy.at > kept->second.at) {
      kept->second = std::move(copy);
    }
  }

  // What a trailer or a cross-reference stream's dictionary says.
  void note_trailer(size_t at, QPDFObjectHandle dict) {
    if (!dict.isDictionary()) return;
    TrailerEntries entries;
    entries.at = static_cast<qpdf_offset_t>(at);
    if (!is_null(dict.getKey("/Encrypt"))) result_.encrypted = true;
    auto root = dict.getKey("/Root");
    if (root.isIndirect()) entries.root = root.getObjGen();
    auto info = dict.getKey("/Info"), id = dict.getKey("/ID");
    if (!is_null(info)) entries.info = info.unparse();
    if (!is_null(id)) entries.id = id.unparse();
    result_.trailers.push_back(std::move(entries));
  }

  // Reads the trailer whose keyword is at `at`; `next_header` is the first
  // header after it. Returns where it ends; where its dictionary is not
  // whole before the next header, that header: whatever other trailer
  // stands in between is swallowed by this one, as QPDF's tokenizer reads
  // it, and its bytes are still looked through for /Encrypt.
  size_t read_trailer(size_t at, size_t next_header) {
    const size_t end = window_end(next_header);
    // Only a dictionary is read: whatever else follows the keyword (an
    // open string) is not read on, to the next header, for every trailer.
    const size_t dict = skip_ignorable(bytes_.substr(0, end), at + 7);
    if (bytes_.compare(dict, 2, "<<") != 0) return dict;
    Tokens tokens(bytes_, dict, end);
    auto value = read_value(tokens);
    if (!value) return end;
    value->begin += dict - at;
    value->end += dict - at;
    // Only a trailer that may name a catalog, the document information or
    // the identifier says anything the recovery keeps; /Encrypt is looked
    // for in every byte between the objects.
    const std::string_view text = bytes_.substr(at + value->begin, value->end - value->begin);
    const bool says_something = text.find('#') != std::string_view::npos ||  // an escaped name
                                !word_places(text, "/Root").empty() ||
                                !word_places(text, "/Info").empty() ||
                                !word_places(text, "/ID").empty();
    if (says_something) {
      note_trailer(at, parsed(at + value->begin, at + value->end, "trailer"));
    }
    return at + value->end;
  }

  // Reads the objects an object stream holds, and keeps each that is newer
  // than what the file holds at the top level.
  void look_into(const ObjectStream& stream) {
    const std::string_view data = decoded(stream);
    if (stream.first < 0 || static_cast<unsigned long long>(stream.first) > data.size()) return;
    const size_t first = static_cast<size_t>(stream.first);
    // The stream begins with a number and an offset (from /First) per
    // object, the offsets increasing; one that does not increase is no
    // object's.
    std::vector<std::pair<int, size_t>> entries;
    Tokens header(data, 0, first);
    for (long long i = 0; i < stream.count; ++i) {
      auto number = header.next(), offset = header.next();
      if (!number.isInteger() || !offset.isInteger()) break;
      const long long n = integer_of(number), o = integer_of(offset);
      if (n < 1 || n > kHighestObjectNumber || o < 0 ||
          static_cast<unsigned long long>(o) > data.size() - first) {
        continue;
      }
      if (!entries.empty() && first + static_cast<size_t>(o) <= entries.back().second) continue;
      entries.emplace_back(static_cast<int>(n), first + static_cast<size_t>(o));
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto [number, begin] = entries[i];
      const size_t end = i + 1 < entries.size() ? entries[i + 1].second : data.size();
      Tokens tokens(data, begin, end);
      const auto value = read_value(tokens);
      if (!value) continue;
      ObjectCopy copy;
      copy.at = {stream.at.first, static_cast<int>(i + 1)};
      copy.text = data.substr(begin + value->begin, value->end - value->begin);
      if (value->type == QPDFTokenizer::tt_dict_open) {
        QPDFObjectHandle dict;
        try {
          dict = QPDFObjectHandle::parse(&scratch_, std::string(*copy.text),
                                         "object " + std::to_string(number));
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception&) {
          dict = QPDFObjectHandle::newNull();
        }
        describe(copy, dict);
        if (dict.isDictionary() && is_encryption_dictionary(dict)) result_.encrypted = true;
      }
      keep(number, std::move(copy));
    }
  }

  // An object stream's data as decoded; as much as inflates where the
  // deflated data is damaged. Plain data is the file's own bytes. Deflated
  // data is inflated twice, once to learn its size and once into memory of
  // that size, kept with the scan: fresh memory costs most where it is
  // first touched, and is touched once.
  std::string_view decoded(const ObjectStream& stream) {
    const std::string_view data =
        bytes_.substr(stream.data_begin, stream.data_end - stream.data_begin);
    if (!stream.deflated) return data;
    const size_t size = inflate_into(data, nullptr, decode_budget_);
    decode_budget_ -= size;
    std::shared_ptr<char[]> out(new char[std::max<size_t>(size, 1)]);
    inflate_into(data, out.get(), size);
    result_.decoded.push_back(out);
    return std::string_view(out.get(), size);
  }

  // Inflates `data` into `out`, or where `out` is null only counts; returns
  // how many bytes it inflates to, at most `room`.
  static size_t inflate_into(std::string_view data, char* out, size_t room) {
    char scratch[1 << 16];
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT_MAX));
    size_t filled = 0;
    for (;;) {
      const size_t want = std::min<size_t>({room - filled, out ? UINT_MAX : sizeof scratch});
      if (want == 0) break;
      z.next_out = reinterpret_cast<Bytef*>(out ? out + filled : scratch);
      z.avail_out = static_cast<uInt>(want);
      const int status = inflate(&z, Z_NO_FLUSH);
      filled += want - z.avail_out;
      if (status == Z_MEM_ERROR) {
        inflateEnd(&z);
        throw std::bad_alloc();
      }
      if (status != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    inflateEnd(&z);
    return filled;
  }

  // Whether /Encrypt stands as a name anywhere outside the objects read
  // whole: in a trailer however damaged, in what a trailer's string or an
  // object cut short swallowed. No reading of a damaged trailer can hide
  // it there.
  bool encryption_named_between_objects() const {
    size_t from = 0;
    for (const auto& [begin, end] : complete_) {
      if (begin > from && names_encrypt(bytes_.substr(from, begin - from))) return true;
      from = std::max(from, end);
    }
    return from < bytes_.size() && names_encrypt(bytes_.substr(from));
  }

  std::string_view bytes_;
  // What the object streams may still decode to, together.
  size_t decode_budget_;
  QPDF scratch_;
  ScannedFile result_;
  std::vector<Header> headers_;
  std::vector<Endstream> endstreams_;
  std::vector<size_t> endobjs_;
  // Streams that may be written out again, in file order.
  struct StreamToSet {
    int number;
    Position at;
    QPDFObjectHandle dict;
    size_t begin, fallback_end;
    std::optional<QPDFObjGen> length;  // where /Length is a reference
  };
  std::vector<StreamToSet> streams_;
  std::vector<ObjectStream> object_streams_;
  // Objects that are a number, as the last one written says: a stream's
  // /Length may name one.
  std::map<int, std::pair<int, long long>> integers_;
  // Where each object read whole begins and ends, in file order.
  std::vector<std::pair<size_t, size_t>> complete_;
};

}  // namespace

std::optional<size_t> pdf_header_at(std::string_view bytes) {
  const std::string_view start = bytes.substr(0, kHeaderWindow + 4);
  for (size_t at = start.find("%PDF-"); at != std::string_view::npos && at < kHeaderWindow;
       at = start.find("%PDF-", at + 1)) {
    size_t p = at + 5;
    const size_t major = p;
    while (p < bytes.size() && is_digit(bytes[p])) ++p;
    if (p > major && p + 1 < bytes.size() && bytes[p] == '.' && is_digit(bytes[p + 1])) return at;
  }
  return std::nullopt;
}

ScannedFile scan_file(std::string_view bytes) { return FileScan(bytes).scan(); }

}  // namespace uprightify
