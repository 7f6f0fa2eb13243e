// Preloaded into the tool by a test, to change what the output's name
// leads to between the kernel's opening of it and the tool's walk to its
// folder, the two steps that must agree:
// - once $CHANGE_AFTER_OPEN is opened, $CHANGE_FROM is renamed over
//   $CHANGE_TO, as someone replacing the file at that moment would;
// - looking up the name $LOOKUP_FAILS without following it fails with
//   EIO, as on a failing disk.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

int change_after(const char* path, int fd) {
  const char* opened = getenv("CHANGE_AFTER_OPEN");
  const char* from = getenv("CHANGE_FROM");
  const char* to = getenv("CHANGE_TO");
  if (opened && from && to && strcmp(path, opened) == 0) {
    const int err = errno;
    rename(from, to);
    errno = err;
  }
  return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
                          ? static_cast<mode_t>(va_arg(args, int))
                          : 0;
  va_end(args);
  static const auto real =
      reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  return change_after(path, real(path, flags, mode));
}

extern "C" int fstatat(int folder, const char* name, struct stat* st, int flags) {
  const char* failing = getenv("LOOKUP_FAILS");
  if (failing && (flags & AT_SYMLINK_NOFOLLOW) && strcmp(name, failing) == 0) {
    errno = EIO;
    return -1;
  }
  static const auto real =
      reinterpret_cast<int (*)(int, const char*, struct stat*, int)>(dlsym(RTLD_NEXT, "fstatat"));
  return real(folder, name, st, flags);
}
