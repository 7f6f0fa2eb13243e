// Writes, as C++ initializers, the seccomp filter that locks in the part
// of a run that reads the document (see sandbox.h): built by libseccomp
// when the tool is built, so that a run only loads it. Building it at
// run time cost a run about a millisecond, most of it libseccomp's first
// use in a fresh process.
//
// Usage: make_syscall_filter > syscall_filter.inc
#include <fcntl.h>
#include <linux/filter.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <seccomp.h>

#include "syscall_filter.h"

namespace {

// The system calls the reading part makes, as the C library, the C++
// runtime, QPDF, zlib and the tool's own threads make them.
constexpr int kAllowed[] = {
    // Descriptors it was handed: the input, the output, standard output
    // and error. Nothing that opens, makes or names a file, nor fstat():
    // the C library makes it as fstatat(), which also looks up names.
    // Without it, the C library buffers standard output as it would a
    // file, and asks no terminal anything.
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(pread64),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(pwrite64),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fdatasync),
    SCMP_SYS(fsync),
    SCMP_SYS(copy_file_range),
    // Random bytes, for an encrypted file's keys.
    SCMP_SYS(getrandom),
    // Memory.
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    // Threads, and waiting for them.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(pause),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(restart_syscall),
    // Waiting for the process that commits its output: a process may
    // wait only for its own children.
    SCMP_SYS(wait4),
    // Its own signal handlers, which end it.
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
};

// Allows `call` where its arguments pass `compare`.
template <typename... Compare>
void allow(scmp_filter_ctx filter, int call, Compare... compare) {
  if (call < 0) return;  // no such call on this architecture (pause on arm64)
  if (::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, sizeof...(compare), compare...) != 0) {
    std::fprintf(stderr, "make_syscall_filter: cannot allow system call %d\n", call);
    std::exit(1);
  }
}

scmp_filter_ctx build_filter() {
  // Every other call fails as the kernel fails what a process may not do.
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
  // The calls sorted into a tree rather than listed: the kernel works
  // through the filter once for every call when it is loaded, and the
  // shorter path cuts a run's load of it by about a fifth. Where this
  // libseccomp cannot, a list does the same work.
  ::seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (int call : kAllowed) allow(filter, call);
  // Threads, and no other process: a clone that shares everything.
  allow(filter, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  // clone3 keeps its flags where a filter cannot look; the C library
  // falls back to clone where the kernel says it has none.
  if (::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) {
    std::fprintf(stderr, "make_syscall_filter: cannot send clone3 back to clone\n");
    std::exit(1);
  }
  // Signals to itself only (raise, abort, a thread of its own): the
  // process's own ID takes the place of kOwnPid when the filter is loaded.
  allow(filter, SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, uprightify::kOwnPid));
  allow(filter, SCMP_SYS(kill), SCMP_A0(SCMP_CMP_EQ, uprightify::kOwnPid));
  // A descriptor's flags, read; not changed (the caller's descriptors
  // share them), nor whom it signals.
  for (int command : {F_GETFD, F_GETFL}) {
    allow(filter, SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
  }
  // Its own cores, not another process's.
  allow(filter, SCMP_SYS(sched_getaffinity), SCMP_A0(SCMP_CMP_EQ, 0));
  // Its own limits read, never set.
  allow(filter, SCMP_SYS(prlimit64), SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0));
  return filter;
}

// The filter as the kernel takes it.
std::vector<sock_filter> exported(scmp_filter_ctx filter) {
  FILE* file = std::tmpfile();
  if (!file || ::seccomp_export_bpf(filter, fileno(file)) != 0) {
    std::fprintf(stderr, "make_syscall_filter: cannot export the filter\n");
    std::exit(1);
  }
  std::rewind(file);
  std::vector<sock_filter> program;
  for (sock_filter op; std::fread(&op, sizeof op, 1, file) == 1;) program.push_back(op);
  std::fclose(file);
  return program;
}

}  // namespace

int main() {
  scmp_filter_ctx filter = build_filter();
  const std::vector<sock_filter> program = exported(filter);
  ::seccomp_release(filter);
  // libseccomp may share one comparison between kill and tgkill.
  bool own_pid = false;
  for (const auto& op : program) own_pid = own_pid || op.k == uprightify::kOwnPid;
  if (!own_pid) {
    std::fprintf(stderr, "make_syscall_filter: the filter does not compare the process's ID\n");
    return 1;
  }
  std::printf("// Made by make_syscall_filter; do not edit.\n");
  for (const auto& op : program) {
    std::printf("{0x%04x, %u, %u, 0x%08x},\n", op.code, op.jt, op.jf, op.k);
  }
  return 0;
}
