#include "turned_content.h"

#include <algorithm>
#include <tuple>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Concatenate.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>

#include "content_scan.h"
#include "failure.h"
#include "last_resort.h"

namespace uprightify {

namespace {

// Content beyond this is not read into memory for the careful scan; it
// passes as it is. Real pages hold at most a few MiB of drawing; this
// bounds what one hostile page can make the tool hold, a quarter of the
// memory of a small machine or container.
constexpr uint64_t kCarefulScanLimit = 256 << 20;

// Compressed content read ahead for other cores to scan: a few pages,
// which is all they need to keep busy while this core writes, and little
// beside what the writer holds meanwhile.
constexpr size_t kMostScanBytesWaiting = 128 << 10;
// The same until the writer comes to the first page's drawing: it writes
// every page object first, a while in which it asks for nothing, and
// holds little yet.
constexpr size_t kMostScanBytesWaitingFirst = 1 << 20;
// The same for the first pages, read before QPDF lists the pages: other
// cores scan them meanwhile. Nothing else is held yet.
constexpr size_t kMostScanBytesLookedAhead = 4 << 20;
// A page's compressed content that other cores scan, at most; a larger
// page is scanned here as it is read.
constexpr size_t kLargestPageScannedAside = 1 << 20;
// Compressed content read for scans and kept until its page is written,
// at most: the writer then copies it from memory rather than reading it
// again. Pages scanned further ahead (as QPDF lists the pages) let theirs
// go once scanned, and are read again when written.
constexpr size_t kMostCompressedHeld = 1 << 20;

[[noreturn]] void undecodable(QPDFObjectHandle stream) {
  throw PdfError("content " + stream.getObjGen().unparse(' ') + " R cannot be decoded");
}

// Decodes one content stream into `pipeline`, failing the run rather
// than losing part of the page's drawing. QPDF passes on bytes it does
// not know how to decode (an unknown filter, parameters that do not fit)
// as they are, and says so only through `decoded`; no reader could draw
// those bytes either, so no turned drawing can hold them.
void pipe_decoded(QPDFObjectHandle stream, Pipeline* pipeline) {
  bool decoded = false, whole = false;
  try {
    whole = stream.pipeStreamData(pipeline, &decoded, 0, qpdf_dl_specialized);
  } catch (const std::exception& e) {
    // QPDF passes on what a filter throws for data held in memory, and
    // what the pipeline downstream throws.
    end_if_out_of_memory(e);
  }
  if (!whole || !decoded) undecodable(stream);
}

// Flate alone, with no predictor: the compressed bytes can be spliced.
bool plain_flate(QPDFObjectHandle stream) {
  auto dict = stream.getDict();
  auto filter = dict.getKey("/Filter");
  if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
  if (!filter.isNameAndEquals("/FlateDecode")) return false;
  auto parms = dict.getKey("/DecodeParms");
  if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
  if (parms.isNull()) return true;
  if (!parms.isDictionary()) return false;
  auto predictor = parms.getKey("/Predictor");
  return predictor.isNull() || (predictor.isInteger() && predictor.getIntValue() <= 1);
}

// Feeds what passes through it to the quick scanner.
class ScanPipeline : public Pipeline {
 public:
  explicit ScanPipeline(QuickStackScanner& scanner)
      : Pipeline("scan", nullptr), scanner_(scanner) {}
  void write(unsigned char const* data, size_t len) override {
    scanner_.feed(std::string_view(reinterpret_cast<const char*>(data), len));
    length_ += len;
  }
  void finish() override {}
  uint64_t length() const { return length_; }

 private:
  QuickStackScanner& scanner_;
  uint64_t length_ = 0;
};

// The streams decoded, with separators between, into `out`, which is left
// unfinished: more may follow.
void pipe_joined(const std::vector<QPDFObjectHandle>& streams, Pipeline* out) {
  Pl_Concatenate joined("joined", out);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) joined.writeCStr(kSeparator);
    pipe_decoded(streams[i], &joined);
  }
}

// Collects a compressed stream for another core, up to a limit.
class BoundedBuffer : public Pipeline {
 public:
  explicit BoundedBuffer(size_t limit) : Pipeline("bounded", nullptr), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    if (overflowed_ || len > limit_ - data_.size()) {
      overflowed_ = true;
      return;
    }
    data_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool overflowed() const { return overflowed_; }
  std::string& data() { return data_; }

 private:
  size_t limit_;
  bool overflowed_ = false;
  std::string data_;
};

// Inflates each stream in turn, block by block, learning its layout and
// scanning the drawing, with `Analyzer`. `pipe(i, sink)` sends stream i's
// compressed bytes to `sink`, finishing it, and says whether it could.
// Sets `costly` where a stream's blocks were too many and too small for
// the analyzer to be the faster.
template <typename Analyzer, typename PipeCompressed>
FlateScan scan_flate_by(size_t count, PipeCompressed& pipe, bool& costly) {
  FlateScan result;
  QuickStackScanner scanner;
  ScanPipeline scan(scanner);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) scan.writeCStr(kSeparator);
    Analyzer analyzer(&scan);
    if (!pipe(i, &analyzer) || !analyzer.layout()) {
      costly = analyzer.too_costly();
      return result;
    }
    result.layouts.push_back(*analyzer.layout());
  }
  result.spliceable = true;
  result.use = scanner.finish();
  result.length = scan.length();
  return result;
}

// With ISA-L, or with zlib where a stream has too many tiny blocks for
// ISA-L: the page is then scanned again from its first stream.
template <typename PipeCompressed>
FlateScan scan_flate_with(size_t count, PipeCompressed pipe) {
  bool costly = false;
  FlateScan result = scan_flate_by<DeflateAnalyzer>(count, pipe, costly);
  if (costly) result = scan_flate_by<ZlibDeflateAnalyzer>(count, pipe, costly);
  return result;
}

// The same for streams read as the scan goes.
FlateScan scan_flate_as_read(const std::vector<QPDFObjectHandle>& streams) {
  return scan_flate_with(streams.size(), [&](size_t i, Pipeline* sink) {
    QPDFObjectHandle stream = streams[i];
    return plain_flate(stream) &&
           stream.pipeStreamData(sink, nullptr, 0, qpdf_dl_none, /*suppress_warnings=*/true);
  });
}

// The streams' object ids, where every one is held by reference: only
// those are known to be the same streams wherever they are met.
std::optional<std::vector<QPDFObjGen>> shared_ids(const std::vector<QPDFObjectHandle>& streams) {
  std::vector<QPDFObjGen> ids;
  for (auto stream : streams) {
    if (!stream.isIndirect()) return std::nullopt;
    ids.push_back(stream.getObjGen());
  }
  return ids;
}

}  // namespace

FlateScan scan_flate(const std::vector<std::string>& compressed) {
  return scan_flate_with(compressed.size(), [&](size_t i, Pipeline* sink) {
    sink->writeString(compressed[i]);
    sink->finish();
    return true;
  });
}

std::string turn_prefix(const std::string& cm) { return "q\n" + cm + "\n"; }

std::string joined_content(const std::vector<QPDFObjectHandle>& streams) {
  Pl_Buffer buffer("content");
  pipe_joined(streams, &buffer);
  buffer.finish();
  auto data = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

TurnedContent::TurnedContent(QPDF& pdf, bool in_page_order)
    : pdf_(pdf),
      in_page_order_(in_page_order),
      jobs_(std::make_unique<JobPool>(kMostScanBytesWaiting)) {}

TurnedContent::~TurnedContent() = default;

size_t TurnedContent::add(int page_number, const std::string& cm,
                          std::vector<QPDFObjectHandle> originals) {
  std::shared_ptr<Scan> scan;
  bool looked = false;
  if (auto ids = shared_ids(originals)) {
    auto [added, inserted] = added_.try_emplace({cm, *ids}, pages_.size());
    if (!inserted) return added->second;
    if (auto ahead = looked_ahead_.find(*ids); ahead != looked_ahead_.end()) {
      scan = std::move(ahead->second);
      looked_ahead_.erase(ahead);
      looked = true;
    }
  }
  Page& page = pages_.emplace_back();
  page.number = page_number;
  page.place = pages_.size() - 1;
  page.prefix = &*prefixes_.insert(turn_prefix(cm)).first;
  page.originals = std::move(originals);
  page.scan = std::move(scan);
  page.read = looked;
  if (in_page_order_) make_stream(page);
  // Other cores scan from the first page on, as far ahead as they have
  // room for.
  read_ahead();
  return page.place;
}

bool TurnedContent::wants_look_ahead() { return jobs_->holds_less_than(kMostScanBytesLookedAhead); }

void TurnedContent::look_ahead(const std::vector<QPDFObjectHandle>& originals) {
  auto ids = shared_ids(originals);
  if (!ids) return;
  auto [ahead, inserted] = looked_ahead_.try_emplace(std::move(*ids));
  if (inserted) ahead->second = scan_aside(originals);
}

void TurnedContent::make_stream(Page& page) {
  page.stream = pdf_.newStream().getObjGen();
  places_.emplace(page.stream, page.place);
}

void TurnedContent::finish() {
  added_.clear();  // every page is taken: no more to share
  // Scans looked ahead for a page the listing did not take. A drawing that
  // could not be scanned aside was looked at all the same, and has none.
  for (auto& [ids, scan] : looked_ahead_) {
    if (scan) held_ -= scan->bytes;
  }
  looked_ahead_.clear();
  for (auto& page : pages_) {
    if (!in_page_order_) make_stream(page);
    // Until it is decided, a stream of Flate streams is taken to be
    // spliced, as nearly every one is.
    set_filter(page, std::all_of(page.originals.begin(), page.originals.end(), plain_flate));
    read_ahead();
  }
  decide_ahead(0);
}

QPDFObjectHandle TurnedContent::stream(size_t which) const {
  return pdf_.getObject(pages_.at(which).stream);
}

void TurnedContent::settle() {
  for (size_t place = 0; place < pages_.size(); ++place) decide_ahead(place);
}

// Decides the stream the writer comes to next, while its dictionary can
// still change, and gives the other cores more pages to scan.
void TurnedContent::decide_ahead(size_t place) {
  if (place < pages_.size()) {
    Page& page = pages_[place];
    if (!page.decided) {
      decide(page);
      set_filter(page, !page.failed && page.plan == Plan::kSplice);
    }
  }
  read_ahead();
}

// Spliced data is Flate already; the writer compresses the rest.
void TurnedContent::set_filter(Page& page, bool flate) {
  page.flate_in_dict = flate;
  auto filter = flate ? QPDFObjectHandle::newName("/FlateDecode") : QPDFObjectHandle::newNull();
  pdf_.getObject(page.stream)
      .replaceStreamData(shared_from_this(), filter, QPDFObjectHandle::newNull());
}

void TurnedContent::read_ahead() {
  const size_t most = writing_ ? kMostScanBytesWaiting : kMostScanBytesWaitingFirst;
  while (next_to_read_ < pages_.size() && jobs_->holds_less_than(most)) {
    start_scan(pages_[next_to_read_++]);
  }
}

// Reads the page's compressed streams and hands them to another core to
// inflate and scan, while this one goes on. Streams too large to hold are
// scanned as they are read, when the page is decided.
void TurnedContent::start_scan(Page& page) {
  if (page.read || page.decided) return;
  page.read = true;
  page.scan = scan_aside(page.originals);
}

// The scan of `originals` on another core, or none where they are not
// all plain Flate, too large to hold, or cannot be read now: those are
// scanned as they are read, where a failure names its page.
std::shared_ptr<TurnedContent::Scan> TurnedContent::scan_aside(
    const std::vector<QPDFObjectHandle>& originals) {
  std::vector<std::string> compressed;
  size_t bytes = 0;
  try {
    for (auto stream : originals) {
      if (!plain_flate(stream)) return nullptr;
      const size_t room = kLargestPageScannedAside - bytes;
      auto length = stream.getDict().getKey("/Length");
      if (length.isInteger() && length.getIntValue() > static_cast<long long>(room)) {
        return nullptr;
      }
      BoundedBuffer buffer(room);
      // Kept until the page is written: room for the bytes the stream
      // says it has, and no more, which most streams fill exactly.
      if (length.isInteger() && length.getIntValue() > 0) {
        buffer.data().reserve(static_cast<size_t>(length.getIntValue()));
      }
      if (!stream.pipeStreamData(&buffer, nullptr, 0, qpdf_dl_none, /*suppress_warnings=*/true) ||
          buffer.overflowed()) {
        return nullptr;
      }
      bytes += buffer.data().size();
      compressed.push_back(std::move(buffer.data()));
    }
  } catch (const std::exception& e) {
    end_if_out_of_memory(e);
    return nullptr;
  }
  auto scan = std::make_shared<Scan>();
  scan->compressed = std::move(compressed);
  const bool kept = held_ + bytes <= kMostCompressedHeld;
  if (kept) {
    scan->bytes = bytes;
    held_ += bytes;
  }
  jobs_->add(bytes, [scan, kept] {
    try {
      scan->result = scan_flate(scan->compressed);
    } catch (...) {
      // Left unspliceable: the page is scanned again as it is read.
      scan->result = FlateScan();
    }
    if (!kept) scan->compressed = {};
    scan->done = true;
  });
  return scan;
}

// A page whose scan was not started (the writer came early) is scanned
// here as it is read.
void TurnedContent::decide(Page& page) {
  page.decided = true;
  try {
    if (auto scan = page.scan) {
      jobs_->wait_until([&] { return scan->done.load(); });
      page.held = scan->bytes;
    }
    page.plan = plan_for(page);
    if (page.plan != Plan::kSplice) let_go(page);
  } catch (const Failed& failure) {
    page.failed = true;
    record(on_page(page, failure));
  } catch (const std::exception& e) {
    end_if_out_of_memory(e);
    page.failed = true;
    record(PdfError(e.what()));
  }
}

// The page's compressed bytes, kept for its writing, are no longer needed.
void TurnedContent::let_go(Page& page) {
  held_ -= page.held;
  page.held = 0;
  page.compressed = {};
}

void TurnedContent::record(const Failed& failure) {
  if (!failure_) failure_ = failure;
}

TurnedContent::Plan TurnedContent::plan_for(Page& page) {
  FlateScan scan = page.scan ? std::move(page.scan->result) : scan_flate_as_read(page.originals);
  if (page.scan) page.compressed = std::move(page.scan->compressed);
  page.scan.reset();
  StackUse use = std::move(scan.use);
  uint64_t length = scan.length;
  if (!scan.spliceable) {
    // Scan the decoded drawing instead.
    QuickStackScanner scanner;
    ScanPipeline decoded(scanner);
    pipe_joined(page.originals, &decoded);
    use = scanner.finish();
    length = decoded.length();
  }
  if (!(use.certain && use.balanced()) && length <= kCarefulScanLimit) {
    use = careful_stack_use(joined_content(page.originals));
  }
  if (use.certain && !use.balanced()) {
    page.use = std::move(use);
    return Plan::kRebalanced;
  }
  if (!scan.spliceable) return Plan::kDecoded;

  page.layouts = std::move(scan.layouts);
  return Plan::kSplice;
}

// Called by QPDF's writer, which cannot pass an exception on: a failure
// is kept for the check before success, and the stream ends where it
// failed.
void TurnedContent::provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) {
  Page& page = pages_.at(places_.at(og));
  writing_ = true;
  // The writer has read this stream's dictionary: what it says stands.
  const bool flate = page.flate_in_dict;
  if (!page.decided) decide(page);  // a writer that came by another order
  decide_ahead(page.place + 1);
  if (page.failed) {
    let_go(page);
    return pipeline->finish();
  }
  if (page.plan == Plan::kSplice && !flate) page.plan = Plan::kDecoded;
  try {
    if (flate && page.plan != Plan::kSplice) {
      Pl_Flate compressed("turned", pipeline, Pl_Flate::a_deflate);
      write_stream(page, &compressed);
      compressed.finish();
      return;
    }
    write_stream(page, pipeline);
  } catch (const Failed& failure) {
    record(on_page(page, failure));
  } catch (const std::exception& e) {
    end_if_out_of_memory(e);  // the writer's own compression, on this page's data
    record(on_page(page, PdfError(e.what())));
  }
  // Asked again (a linearizing writer asks three times), the writer gets
  // the same bytes read from the file.
  let_go(page);
  pipeline->finish();
}

void TurnedContent::write_stream(const Page& page, Pipeline* pipeline) {
  switch (page.plan) {
    case Plan::kSplice: write_spliced(page, pipeline); break;
    case Plan::kDecoded: write_decoded(page, pipeline); break;
    case Plan::kRebalanced: {
      const std::string drawing = joined_content(page.originals);
      pipeline->writeString(*page.prefix);
      pipeline->writeString(rebalanced(drawing, page.use));
      pipeline->writeCStr(kSuffix);
      break;
    }
  }
}

Failed TurnedContent::on_page(const Page& page, const Failed& failure) {
  return Failed(failure.kind(), "page " + std::to_string(page.number) + ": " + failure.text());
}

// The streams' own compressed blocks, joined with what the tool adds.
// Where the scan kept them, the streams' bytes come from memory, the same
// bytes QPDF would read again.
void TurnedContent::write_spliced(const Page& page, Pipeline* pipeline) {
  Pl_Concatenate out("spliced", pipeline);
  write_joined(&out, {*page.prefix, kSeparator, kSuffix}, page.layouts,
               [&](size_t i, Pipeline* sink) {
                 if (!page.compressed.empty()) {
                   sink->writeString(page.compressed[i]);
                   sink->finish();
                   return;
                 }
                 QPDFObjectHandle stream = page.originals[i];
                 if (!stream.pipeStreamData(sink, nullptr, 0, qpdf_dl_none)) undecodable(stream);
               });
}

// The decoded streams straight through to the writer, one piece at a time.
void TurnedContent::write_decoded(const Page& page, Pipeline* pipeline) {
  pipeline->writeString(*page.prefix);
  pipe_joined(page.originals, pipeline);
  pipeline->writeCStr(kSuffix);
}

}  // namespace uprightify
