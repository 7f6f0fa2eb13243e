// Preloaded into the tool by a test: the first flush to disk, once the
// output is open and being written, first renames the link named by
// $SWAP_FROM over the one named by $SWAP_TO, as someone changing a link
// while the tool writes would.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

extern "C" int fdatasync(int fd) {
  static std::atomic<bool> swapped{false};
  const char* from = getenv("SWAP_FROM");
  const char* to = getenv("SWAP_TO");
  if (from && to && !swapped.exchange(true)) rename(from, to);
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}
