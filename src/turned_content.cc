#include "turned_content.h"

#include <algorithm>
#include <tuple>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Concatenate.hh>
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

// Compressed content read ahead for other cores to scan, at most.
constexpr size_t kMostScanBytesWaiting = 1 << 20;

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
// scanning the drawing. `pipe(i, sink)` sends stream i's compressed bytes
// to `sink`, finishing it, and says whether it could.
template <typename PipeCompressed>
FlateScan scan_flate_with(size_t count, PipeCompressed pipe) {
  FlateScan result;
  QuickStackScanner scanner;
  ScanPipeline scan(scanner);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) scan.writeCStr(kSeparator);
    DeflateAnalyzer analyzer(&scan);
    if (!pipe(i, &analyzer) || !analyzer.layout()) return result;
    result.layouts.push_back(*analyzer.layout());
  }
  result.spliceable = true;
  result.use = scanner.finish();
  result.length = scan.length();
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

TurnedContent::TurnedContent() : jobs_(std::make_unique<JobPool>(kMostScanBytesWaiting)) {}

TurnedContent::~TurnedContent() = default;

QPDFObjectHandle TurnedContent::make_stream(QPDF& pdf, int page_number, const std::string& cm,
                                            std::vector<QPDFObjectHandle> originals) {
  std::vector<QPDFObjGen> ids;
  for (auto& original : originals) ids.push_back(original.getObjGen());
  // Only streams held by reference are known to be the same streams.
  const bool shareable = std::all_of(originals.begin(), originals.end(),
                                     [](QPDFObjectHandle& o) { return o.isIndirect(); });
  auto made = made_.end();
  if (shareable) {
    bool inserted = false;
    std::tie(made, inserted) = made_.try_emplace({cm, std::move(ids)});
    if (!inserted) return pdf.getObject(made->second);
  }
  QPDFObjectHandle stream = pdf.newStream();
  if (made != made_.end()) made->second = stream.getObjGen();
  Page& page = pages_[stream.getObjGen()];
  page.number = page_number;
  page.prefix = turn_prefix(cm);
  page.originals = std::move(originals);
  start_scan(page);
  return stream;
}

// Reads the page's compressed streams and hands them to another core to
// inflate and scan, while this one goes on reading the file. Streams too
// large to hold are scanned as they are read, in finish().
void TurnedContent::start_scan(Page& page) {
  std::vector<std::string> compressed;
  size_t bytes = 0;
  for (auto& stream : page.originals) {
    if (!plain_flate(stream)) return;
    BoundedBuffer buffer(kMostScanBytesWaiting - bytes);
    if (!stream.pipeStreamData(&buffer, nullptr, 0, qpdf_dl_none, /*suppress_warnings=*/true) ||
        buffer.overflowed()) {
      return;
    }
    bytes += buffer.data().size();
    compressed.push_back(std::move(buffer.data()));
  }
  auto scan = std::make_shared<FlateScan>();
  page.scan = scan;
  jobs_->submit(bytes,
                [scan, compressed = std::move(compressed)] { *scan = scan_flate(compressed); });
}

void TurnedContent::finish(QPDF& pdf) {
  jobs_->wait();
  jobs_.reset();
  for (auto& [og, page] : pages_) {
    try {
      page.plan = plan_for(page);
    } catch (const Failed& failure) {
      throw on_page(page, failure);
    }
    // Spliced data is Flate already; the writer compresses the rest.
    auto filter = page.plan == Plan::kSplice ? QPDFObjectHandle::newName("/FlateDecode")
                                             : QPDFObjectHandle::newNull();
    pdf.getObject(og).replaceStreamData(shared_from_this(), filter, QPDFObjectHandle::newNull());
  }
}

TurnedContent::Plan TurnedContent::plan_for(Page& page) {
  FlateScan scan = page.scan ? std::move(*page.scan) : scan_flate_as_read(page.originals);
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
  const Page& page = pages_.at(og);
  try {
    write_stream(page, pipeline);
  } catch (const Failed& failure) {
    if (!failure_) failure_ = on_page(page, failure);
  } catch (const std::exception& e) {
    end_if_out_of_memory(e);  // the writer's own compression, on this page's data
    if (!failure_) failure_ = on_page(page, PdfError(e.what()));
  }
  pipeline->finish();
}

void TurnedContent::write_stream(const Page& page, Pipeline* pipeline) {
  switch (page.plan) {
    case Plan::kSplice: write_spliced(page, pipeline); break;
    case Plan::kDecoded: write_decoded(page, pipeline); break;
    case Plan::kRebalanced: {
      const std::string drawing = joined_content(page.originals);
      pipeline->writeString(page.prefix);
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
void TurnedContent::write_spliced(const Page& page, Pipeline* pipeline) {
  Pl_Concatenate out("spliced", pipeline);
  write_joined(&out, {page.prefix, kSeparator, kSuffix}, page.layouts,
               [&](size_t i, Pipeline* sink) {
                 QPDFObjectHandle stream = page.originals[i];
                 if (!stream.pipeStreamData(sink, nullptr, 0, qpdf_dl_none)) undecodable(stream);
               });
}

// The decoded streams straight through to the writer, one piece at a time.
void TurnedContent::write_decoded(const Page& page, Pipeline* pipeline) {
  pipeline->writeString(page.prefix);
  pipe_joined(page.originals, pipeline);
  pipeline->writeCStr(kSuffix);
}

}  // namespace uprightify
