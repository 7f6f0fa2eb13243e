#include "file_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "damaged_shapes.h"

namespace {

// A file of `streams` deflated object streams, numbered from 10, each
// decoding to `decoded` bytes: the one object it holds, numbered from 20,
// stands at its very end, behind spaces, so that it is read only where
// its stream decodes whole. `padding` bytes of a plain stream before them
// make the file that much larger.
std::string object_streams(int streams, size_t decoded, size_t padding) {
  std::vector<damaged::Object> objects;
  if (padding > 0) objects.push_back({"1 0", damaged::stream(std::string(padding, 'x'))});
  for (int i = 0; i < streams; ++i) {
    const std::string header = std::to_string(20 + i) + " 0 ", object = "<< /Kept true >>";
    const std::string data =
        header + std::string(decoded - header.size() - object.size(), ' ') + object;
    objects.push_back({std::to_string(10 + i) + " 0",
                       damaged::stream(damaged::deflated(data),
                                       "/Type /ObjStm /N 1 /First " +
                                           std::to_string(header.size()) + " /Filter /FlateDecode")});
  }
  return damaged::without_xref(objects);
}

// Object streams may decode, together, to 16 times the file's size and
// 1 MiB more: a stream decoded past that is read no further, and the
// objects of every stream after it are not taken. Once where the MiB
// decides, once where the file's size does.
TEST(FileScan, ObjectStreamsDecodeWithinOneBudgetTogether) {
  struct Case {
    const char* name;
    size_t decoded, padding;
  } cases[] = {
      {"a few KB of file, streams of 300 KB", 300000, 0},
      {"a MB of file, streams of 3 MB", 3000000, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int streams = 8;
    const std::string bytes = object_streams(streams, c.decoded, c.padding);
    const size_t budget = 16 * bytes.size() + (1 << 20);
    const auto scan = uprightify::scan_file(bytes);
    int taken = 0;
    for (int i = 0; i < streams; ++i) {
      const bool fits = (i + 1) * c.decoded <= budget;
      EXPECT_EQ(scan.objects.count(20 + i), fits ? 1u : 0u) << "object stream " << 10 + i;
      taken += fits;
    }
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, streams);
  }
}

// An object stream lists its objects' offsets increasing: an entry whose
// offset does not increase is no object's (else every such entry could
// read the rest of the stream again).
TEST(FileScan, ObjectStreamOffsetsIncrease) {
  const std::string header = "20 5 21 0 ", data = header + "(one) (two)";
  const auto scan = uprightify::scan_file(damaged::without_xref(
      {{"10 0", damaged::stream(data, "/Type /ObjStm /N 2 /First " +
                                          std::to_string(header.size()))}}));
  EXPECT_EQ(scan.objects.count(20), 1u);
  EXPECT_EQ(scan.objects.count(21), 0u);
}

}  // namespace
