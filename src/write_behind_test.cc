#include "write_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "scratch_file.h"

namespace uprightify {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Pieces of every size, from single bytes to several buffers' worth, in
// an order the writer cannot guess, arrive whole and in order, with and
// without flushing as the file grows; and a file too small for a thread
// of its own arrives from the caller.
TEST(WriteBehind, EveryByteArrivesInOrder) {
  std::mt19937 random(7);
  for (auto [size, flush] : {std::pair{size_t{20} << 20, false}, std::pair{size_t{20} << 20, true},
                             std::pair{size_t{3000}, true}}) {
    SCOPED_TRACE(std::to_string(size) + (flush ? " bytes, flushing as it grows" : " bytes"));
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    const ScratchFile output;
    const std::string& path = output.path();
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    {
      WriteBehind file(fd, flush);
      size_t at = 0;
      while (at < data.size()) {
        size_t len = std::min<size_t>(data.size() - at,
                                      random() % 3 == 0 ? random() % 600000 : random() % 40);
        file.write(data.data() + at, len);
        at += len;
      }
      EXPECT_EQ(file.finish(), 0);
      EXPECT_EQ(file.finish(), 0);  // a second call changes nothing
    }
    ::close(fd);
    EXPECT_TRUE(contents(path) == data);
  }
}

// A write that fails is reported by finish(), however much follows it.
TEST(WriteBehind, ReportsTheFirstFailure) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  WriteBehind file(fd, false);
  const std::string data(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) file.write(data.data(), data.size());
  EXPECT_EQ(file.finish(), ENOSPC);
  ::close(fd);
}

}  // namespace
}  // namespace uprightify
