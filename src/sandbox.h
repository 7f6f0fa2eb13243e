// The part of a run that reads the document holds no right by name.
//
// Every file the run needs is opened, and the output's place settled,
// before one byte of the document is parsed. A child process then takes
// the rights by name over the output (its folder, to rename the result
// into place), and never parses the document: it trusts nothing from the
// process that reads it but whether it succeeded. That process, which
// works only on the descriptors it was handed, locks itself in with the
// kernel's own means as far as the running kernel offers them, and reads
// the document. A fault in the PDF library, which reads documents nobody
// vetted, so reaches nothing but the output.
#pragma once

#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>

namespace uprightify {

class Output;

// The output's commit, apart from the process that writes it. Where the
// output is written beside its name, to be renamed into place, a child
// process of its own holds the folder and the temporary file: it never
// reads the document, and commits the output only when told that the run
// succeeded, or removes it. This process keeps only the descriptor to
// write. Where the output is written directly (a pipe, a device, a
// descriptor), nothing by name is left to do, and finish() closes it.
class CommitApart {
 public:
  // Prints the failure to commit as the run prints its failures, and
  // returns the exit status it gives.
  using Report = int (*)(std::exception_ptr);

  // Takes `output` (null where it could not be placed: its failure is
  // the writing's to report). Where no process can be made, the run
  // ends as "Out of memory" where memory ran short, and otherwise fails
  // as Sys_error naming `output_path`, which cannot be written.
  CommitApart(std::unique_ptr<Output> output, const std::string& output_path, Report report);
  CommitApart(const CommitApart&) = delete;
  CommitApart& operator=(const CommitApart&) = delete;

  // Commits the output where `status`, the writing's exit status, is 0
  // (its only word taken), or has it removed; returns the run's exit
  // status. Ends this process as the committer ended where that ended
  // without a word (killed by a signal).
  int finish(int status);

 private:
  std::unique_ptr<Output> output_;
  std::string path_;
  Report report_;
  pid_t committer_ = -1;
  int tell_ = -1;  // the writing's word to the committer
  int hear_ = -1;  // the committer's word back
};

// Settles, while names can still be reached, what the C library and QPDF
// would look up by name later, in the part that cannot: the machine's
// cores, and where random bytes come from (the kernel's getrandom(), not
// /dev/urandom opened at each draw).
void settle_lookups();

// Locks the calling process in, for good, as far as the running kernel
// allows; where it offers neither means, the run goes on as it is (and
// so in the sanitized build, whose runtime reads its own memory maps by
// name and traces the process to check for leaks).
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
// No process may be made once it is locked in: make the CommitApart first.
void lock_in();

}  // namespace uprightify
