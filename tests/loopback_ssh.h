// An OpenSSH server of a test's own, on loopback addresses, standing in
// for two other machines: `alpha` (127.0.0.2) and `beta` (127.0.0.3), each
// an account made for the run, with a home folder of its own and bash as
// its login shell, whose ~/.bashrc puts a copy of the built tool on the
// PATH. Its keys, host key, known hosts and configurations are its own;
// the system's ssh setup is not touched. The server is stopped and the
// accounts removed when it goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace fixtures {

class LoopbackSsh {
 public:
  LoopbackSsh();
  ~LoopbackSsh();
  LoopbackSsh(const LoopbackSsh&) = delete;
  LoopbackSsh& operator=(const LoopbackSsh&) = delete;

  // Why no server could be started here, or "" when it runs.
  const std::string& unavailable() const { return unavailable_; }

  // A program that runs ssh as a user's ~/.ssh/config would have it reach
  // alpha and beta, host keys checked, for PARALLEL_SSH; with
  // `beta_refuses`, beta is offered a key it does not accept, as a
  // machine where one has no login.
  std::string ssh(bool beta_refuses = false) const;

  // The account that `machine` ("alpha" or "beta") logs in as, and the
  // group both belong to.
  std::string account(const std::string& machine) const;
  const std::string& group() const { return group_; }
  std::string home(const std::string& machine) const { return dir_.file(machine + "-home"); }
  // The copy of the tool the accounts' PATH leads to.
  std::string tool() const { return dir_.file("bin/uprightify"); }

  // What the server logged.
  std::string log() const;

 private:
  void start();
  void stop();

  TempDir dir_;
  std::string unavailable_;
  std::string group_;
  bool group_made_ = false;
  std::vector<std::string> accounts_made_;
  pid_t server_ = -1;
};

}  // namespace fixtures
