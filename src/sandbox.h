// The part of a run that reads the document holds no right by name.
//
// Every file the run needs is opened, and the output's place settled,
// before one byte of the document is parsed. The reading and writing of
// the PDF then runs in a child process that works only on the
// descriptors it was handed, locked in with the kernel's own means as far
// as the running kernel offers them; the parent, which never parses the
// document, waits for it and trusts nothing from it but whether it
// succeeded, and only then commits the output. A fault in the PDF
// library, which reads documents nobody vetted, so reaches nothing but
// the output.
#pragma once

#include <functional>
#include <string>

namespace uprightify {

// Runs `work` in a child process locked in (see lock_in()) and returns
// how the child ended, as waitpid() gives it: the status `work` returns,
// or the signal that ended it. The child dies with this process, and is
// waited for at its end. Where no process can be made, the run ends as
// "Out of memory" where memory ran short, and otherwise fails as
// Sys_error naming `output_path`, which cannot be written.
int read_apart(const std::function<int()>& work, const std::string& output_path);

// Whether the child that ended with `status` succeeded (exit status 0).
bool succeeded(int status);

// Ends this process as the child that ended with `status` ended: with the
// same exit status, or by the same signal.
[[noreturn]] void end_as(int status);

// Settles, while names can still be reached, what the C library and QPDF
// would look up by name later, in the part that cannot: the machine's
// cores, and where random bytes come from (the kernel's getrandom(), not
// /dev/urandom opened at each draw).
void settle_lookups();

// Locks the calling process in, for good, as far as the running kernel
// allows; where it offers neither means, the run goes on as it is.
// - Landlock: no access to the file system by path at all (open, create,
//   remove, rename, link, execute); no TCP bind or connect (ABI 4 and
//   later); no abstract Unix socket or signal reaching outside (ABI 6
//   and later).
// - seccomp: only the system calls that reading a document, writing the
//   PDF to a descriptor held open and running threads make; every other
//   fails with EPERM (clone3 with ENOSYS, so that threads are made with
//   clone, whose flags the filter sees). No program started, no process
//   made, no socket, no tracing, nothing opened by path, no owner or
//   permission changed, and signals only to the process itself.
// The process must be single-threaded: threads made later inherit both.
void lock_in();

}  // namespace uprightify
