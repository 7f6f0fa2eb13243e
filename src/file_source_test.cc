#include "file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDFTokenizer.hh>

#include "scratch_file.h"

namespace uprightify {
namespace {

// The file as the tool reads it, and as QPDF's own stdio source reads it.
std::shared_ptr<FileSource> open_ours(const ScratchFile& file) {
  return std::make_shared<FileSource>(file.path(), ::open(file.path().c_str(), O_RDONLY));
}

std::shared_ptr<FileInputSource> open_stdio(const ScratchFile& file) {
  auto source = std::make_shared<FileInputSource>();
  source->setFilename(file.path().c_str());
  return source;
}

// Lines of every ending, with runs of EOL bytes that straddle the block
// boundaries, and a last line with no ending at all.
std::string sample_bytes(size_t size) {
  std::mt19937 random(7);
  const char* endings[] = {"\n", "\r", "\r\n", "\n\r\n\r", "\r\r\r"};
  std::string bytes;
  if (size == 0) return bytes;
  while (bytes.size() < size) {
    bytes.append(random() % 300, static_cast<char>('a' + random() % 26));
    bytes += endings[random() % 5];
  }
  bytes.resize(size);
  bytes.back() = 'z';
  return bytes;
}

// The two sources side by side through the same random walk: every read,
// seek, unread and end-of-line search must leave both at the same place
// with the same bytes, at the start, in the middle and past the end.
TEST(FileSource, BehavesLikeQpdfsOwnFileSource) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    ScratchFile file(sample_bytes(size));
    auto ours = open_ours(file);
    auto theirs = open_stdio(file);
    std::mt19937 random(11);
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(step);
      switch (random() % 6) {
        case 0: {
          size_t length = random() % 4 == 0 ? random() % 200000 : random() % 300;
          std::string a(length, '\0'), b(length, '\0');
          ASSERT_EQ(ours->read(a.data(), length), theirs->read(b.data(), length));
          ASSERT_EQ(a, b);
          ASSERT_EQ(ours->getLastOffset(), theirs->getLastOffset());
          break;
        }
        case 1: {
          qpdf_offset_t offset = static_cast<qpdf_offset_t>(random() % (size + 100));
          ours->seek(offset, SEEK_SET);
          theirs->seek(offset, SEEK_SET);
          break;
        }
        case 2: {
          qpdf_offset_t back = static_cast<qpdf_offset_t>(random() % 500);
          if (theirs->tell() >= back) {
            ours->seek(-back, SEEK_CUR);
            theirs->seek(-back, SEEK_CUR);
          } else {
            ours->seek(-std::min<qpdf_offset_t>(back, size), SEEK_END);
            theirs->seek(-std::min<qpdf_offset_t>(back, size), SEEK_END);
          }
          break;
        }
        case 3: ASSERT_EQ(ours->findAndSkipNextEOL(), theirs->findAndSkipNextEOL()); break;
        case 4: {
          char a = 0, b = 0;
          size_t got = ours->read(&a, 1);
          ASSERT_EQ(got, theirs->read(&b, 1));
          if (got == 1) {
            ours->unreadCh(a);
            theirs->unreadCh(b);
          }
          break;
        }
        case 5:
          if (random() % 50 == 0) {
            ours->rewind();
            theirs->rewind();
          }
          break;
      }
      ASSERT_EQ(ours->tell(), theirs->tell());
    }
  }
}

// What the parser sees: the same tokens at the same offsets, through its
// own fast-read path.
TEST(FileSource, TokenizesLikeQpdfsOwnFileSource) {
  std::string pdf_like;
  for (int i = 0; i < 20000; ++i) {
    pdf_like +=
        std::to_string(i) + " 0 obj << /Type /Page /Name (a\\) string) /Hex <414243> >> % note\r\n";
  }
  ScratchFile file(pdf_like);
  auto ours = open_ours(file);
  auto theirs = open_stdio(file);
  QPDFTokenizer a, b;
  a.allowEOF();
  b.allowEOF();
  for (;;) {
    auto token_a = a.readToken(ours, "ours");
    auto token_b = b.readToken(theirs, "theirs");
    ASSERT_EQ(token_a.getType(), token_b.getType());
    ASSERT_EQ(token_a.getRawValue(), token_b.getRawValue());
    ASSERT_EQ(ours->getLastOffset(), theirs->getLastOffset());
    if (token_a.getType() == QPDFTokenizer::tt_eof) break;
  }
}

TEST(FileSource, SeekBeforeTheStartFails) {
  ScratchFile file("%PDF-1.7\n");
  auto ours = open_ours(file);
  EXPECT_THROW(ours->seek(-1, SEEK_SET), std::exception);
  EXPECT_THROW(ours->seek(-10, SEEK_END), std::exception);
  EXPECT_EQ(ours->tell(), 0);
}

}  // namespace
}  // namespace uprightify
