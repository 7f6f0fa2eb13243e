// Preloaded into the tool by a test: the first flush to disk fails, as
// when a write back is lost, and every later one succeeds, as the kernel,
// which tells of a lost write back only once, then reports.
#include <dlfcn.h>
#include <errno.h>

#include <atomic>

extern "C" int fdatasync(int fd) {
  static std::atomic<bool> failed{false};
  if (!failed.exchange(true)) {
    errno = EIO;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}
