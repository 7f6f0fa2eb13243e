#include "file_identifier.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include "failure.h"
#include "scratch_file.h"

namespace uprightify {
namespace {

const std::string kPlaceholder = "<31415926535897932384626433832795>";
const std::string kDigest = "0123456789abcdef";  // 16 bytes, as input_digest() gives
const std::string kHexDigest = "<30313233343536373839616263646566>";

// Collects what QPDFWriter writes, as the output's pipeline does: every
// write through the filler.
class Collector : public Pipeline {
 public:
  explicit Collector(IdentifierFiller& filler) : Pipeline("collector", nullptr), filler_(filler) {}
  void write(unsigned char const* data, size_t len) override {
    bytes += filler_.pass(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  void finish() override {}
  std::string bytes;

 private:
  IdentifierFiller& filler_;
};

// A document of a few pages, one of whose streams holds, as written, the
// very bytes that open an identifier and another the placeholder.
std::unique_ptr<QPDF> sample(const std::string& own_id) {
  auto pdf = std::make_unique<QPDF>();
  pdf->emptyPDF();
  auto tree = pdf->getRoot().getKey("/Pages");
  for (const std::string& content : {std::string(" /ID ["), kPlaceholder, std::string("0 g")}) {
    auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 842 595] >>");
    page.replaceKey("/Contents", pdf->newStream(content));
    page.replaceKey("/Parent", tree);
    tree.getKey("/Kids").appendItem(pdf->makeIndirectObject(page));
  }
  tree.replaceKey("/Count", QPDFObjectHandle::newInteger(3));
  if (!own_id.empty()) {
    pdf->getTrailer().replaceKey(
        "/ID", QPDFObjectHandle::newArray({QPDFObjectHandle::newString(own_id),
                                           QPDFObjectHandle::newString("second half")}));
  }
  return pdf;
}

std::string data_of(QPDFObjectHandle page) {
  auto data = page.getKey("/Contents").getRawStreamData();
  return std::string(reinterpret_cast<char*>(data->getBuffer()), data->getSize());
}

struct Way {
  const char* name;
  bool object_streams, linearized;
};

// Every way QPDFWriter writes a trailer: a table or a cross-reference
// stream, once or, linearized, twice; for a document with an identifier
// of its own, without one, and with one whose first half is the very
// placeholder (as QPDF's own test files have).
TEST(IdentifierFiller, FillsEveryTrailerQpdfWriterWrites) {
  const Way ways[] = {{"table", false, false},
                      {"stream", true, false},
                      {"linearized table", false, true},
                      {"linearized stream", true, true}};
  const std::string own_ids[] = {"own first half", "",
                                 QUtil::hex_decode("31415926535897932384626433832795")};
  for (const auto& way : ways) {
    for (const auto& own_id : own_ids) {
      SCOPED_TRACE(std::string(way.name) + ", own /ID " + QUtil::hex_encode(own_id));
      auto pdf = sample(own_id);
      IdentifierFiller filler(own_first_half(*pdf), [] { return kDigest; });
      Collector out(filler);
      QPDFWriter writer(*pdf);
      writer.setStaticID(true);
      writer.setCompressStreams(false);
      writer.setDecodeLevel(qpdf_dl_none);
      if (way.object_streams) writer.setObjectStreamMode(qpdf_o_generate);
      writer.setLinearization(way.linearized);
      writer.setOutputPipeline(&out);
      writer.write();
      EXPECT_NO_THROW(filler.check());

      const std::string first = own_id.empty() ? kHexDigest : "<" + QUtil::hex_encode(own_id) + ">";
      const std::string expected = "/ID [" + first + kHexDigest + "]";
      std::vector<std::string> written;
      for (size_t at = out.bytes.find("/ID [<"); at != std::string::npos;
           at = out.bytes.find("/ID [<", at + 1)) {
        written.push_back(out.bytes.substr(at, out.bytes.find(']', at) + 1 - at));
      }
      EXPECT_EQ(written, std::vector<std::string>(way.linearized ? 2 : 1, expected));

      // The offsets still hold, the linearization checks, and the streams
      // that hold the same bytes came through untouched.
      QPDF back;
      back.processMemoryFile("out", out.bytes.data(), out.bytes.size());
      EXPECT_EQ(back.isLinearized() && back.checkLinearization(), way.linearized);
      EXPECT_TRUE(back.getWarnings().empty());
      auto pages = back.getAllPages();
      ASSERT_EQ(pages.size(), 3u);
      EXPECT_EQ(data_of(pages[0]), " /ID [");
      EXPECT_EQ(data_of(pages[1]), kPlaceholder);
    }
  }
}

// What the output's pipeline sees, write by write, and whether the
// filler lets the result through: a placeholder never goes out unfilled.
TEST(IdentifierFiller, RefusesToLetAPlaceholderThrough) {
  struct Case {
    const char* name;
    std::string own_first;
    std::vector<std::string> writes, expected;
    bool passes;
  } cases[] = {
      {"filled",
       "",
       {"trailer <<", " /ID [", kPlaceholder, kPlaceholder, "]"},
       {"trailer <<", " /ID [", kHexDigest, kHexDigest, "]"},
       true},
      {"stream data that opens an identifier",
       "",
       {" /ID [", "endstream", " /ID [", kPlaceholder, kPlaceholder, "]"},
       {" /ID [", "endstream", " /ID [", kHexDigest, kHexDigest, "]"},
       true},
      {"placeholder outside a trailer",
       "",
       {kPlaceholder, " /ID [", kPlaceholder, kPlaceholder},
       {kPlaceholder, " /ID [", kHexDigest, kHexDigest},
       true},
      {"no identifier at all", "", {"trailer << >>"}, {"trailer << >>"}, false},
      {"the writer's own identifier",
       "",
       {" /ID [", "<00ff>", "<00ff>", "]"},
       {" /ID [", "<00ff>", "<00ff>", "]"},
       false},
      {"another first half than the input's",
       "ab",
       {" /ID [", "<6364>", kPlaceholder},
       {" /ID [", "<6364>", kPlaceholder},
       false},
      {"second half missing", "ab", {" /ID [", "<6162>", "]"}, {" /ID [", "<6162>", "]"}, false},
      {"cut short", "", {" /ID [", kPlaceholder}, {" /ID [", kHexDigest}, false},
      {"one trailer filled, one not",
       "",
       {" /ID [", kPlaceholder, kPlaceholder, " /ID [", "<00>", kPlaceholder},
       {" /ID [", kHexDigest, kHexDigest, " /ID [", "<00>", kPlaceholder},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentifierFiller filler(c.own_first, [] { return kDigest; });
    std::vector<std::string> out;
    for (const auto& write : c.writes) out.emplace_back(filler.pass(write));
    EXPECT_EQ(out, c.expected);
    if (c.passes) {
      EXPECT_NO_THROW(filler.check());
    } else {
      EXPECT_THROW(filler.check(), Failed);
    }
  }
}

// A digest that cannot be had, or would change the file's length, leaves
// the placeholder where it was and fails the output.
TEST(IdentifierFiller, DigestThatCannotBeUsedFailsTheOutput) {
  const std::vector<std::string> trailer = {" /ID [", kPlaceholder, kPlaceholder};
  IdentifierFiller unreadable("", []() -> std::string { throw PdfError("in.pdf: I/O error"); });
  IdentifierFiller short_digest("", [] { return std::string("short"); });
  for (auto* filler : {&unreadable, &short_digest}) {
    for (const auto& write : trailer) EXPECT_EQ(filler->pass(write), write);
  }
  try {
    unreadable.check();
    ADD_FAILURE() << "no failure";
  } catch (const Failed& failed) {
    EXPECT_EQ(failed.text(), "in.pdf: I/O error");
  }
  EXPECT_THROW(short_digest.check(), Failed);
}

// A file of a few blocks, read from the file and from memory: the digest
// covers every byte, the same from either.
TEST(InputDigest, CoversEveryByteWhereverTheyAreRead) {
  auto pdf = sample("");
  std::string noise(700000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
  auto page = pdf->getAllPages()[2];
  page.getKey("/Contents")
      .replaceStreamData(noise, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  QPDFWriter writer(*pdf);
  writer.setOutputMemory();
  writer.setCompressStreams(false);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  const std::string bytes(reinterpret_cast<char*>(buffer->getBuffer()), buffer->getSize());

  const std::string from_file = input_digest(read_pdf(ScratchFile(bytes).path()));
  EXPECT_EQ(from_file.size(), 16u);
  EXPECT_EQ(from_file, input_digest(read_pdf("in memory", bytes)));

  std::string changed = bytes;
  changed[changed.size() / 2] ^= 1;  // in the stream, past the first block
  EXPECT_NE(input_digest(read_pdf("changed", changed)), from_file);
}

}  // namespace
}  // namespace uprightify
