#include "loopback_ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fixtures {

namespace {

// sshd re-executes itself for every connection, so it must be named by
// its absolute path.
const char kSshd[] = "/usr/sbin/sshd";
const char* const kMachines[] = {"alpha", "beta"};

std::string address_of(const std::string& machine) {
  return machine == "alpha" ? "127.0.0.2" : "127.0.0.3";
}

void must(const Run& run, const std::string& what) {
  if (run.status != 0) throw std::runtime_error(what + " failed: " + run.out + run.err);
}

sockaddr_in loopback(const std::string& address, int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

// A port nothing listens on at 127.0.0.2, as the kernel picks one.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback("127.0.0.2", 0);
  socklen_t size = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.2");
  }
  close(fd);
  return ntohs(at.sin_port);
}

bool accepts(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback(address, port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return ok;
}

}  // namespace

LoopbackSsh::LoopbackSsh() {
  if (geteuid() != 0) {
    unavailable_ = "needs root, to make the accounts the machines log in as";
  } else if (access(kSshd, X_OK) != 0) {
    unavailable_ = std::string("no ") + kSshd + " (scripts/install-deps installs openssh-server)";
  } else if (!reachable_by_anyone(dir_.path())) {
    unavailable_ = "the accounts made for the machines cannot reach " + dir_.path();
  }
  if (!unavailable_.empty()) return;
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

LoopbackSsh::~LoopbackSsh() { stop(); }

void LoopbackSsh::start() {
  chmod(dir_.path().c_str(), 0755);
  // The build may sit in a private folder: the accounts run a copy.
  mkdir(dir_.file("bin").c_str(), 0755);
  std::filesystem::copy_file(UPRIGHTIFY_BIN, dir_.file("bin/uprightify"));
  chmod(dir_.file("bin/uprightify").c_str(), 0755);

  // Names unique to the run, from the random end of the folder's name.
  std::string tag = dir_.path().substr(dir_.path().size() - 6);
  std::transform(tag.begin(), tag.end(), tag.begin(),
                 [](unsigned char c) { return std::isalnum(c) ? std::tolower(c) : 'x'; });
  group_ = "uprightify-" + tag;
  must(run_shell("/usr/sbin/groupadd " + group_), "groupadd");
  group_made_ = true;
  for (const std::string machine : kMachines) {
    const std::string name = account(machine);
    must(run_shell("/usr/sbin/useradd -m -d '" + home(machine) + "' -s /bin/bash -g " + group_ +
                   " -p '*' " + name),
         "useradd");
    accounts_made_.push_back(name);
    // sshd runs a command as `bash -c`, which reads ~/.bashrc (Debian's
    // bash does so for ssh) but no profile; the line goes first, as the
    // usual ~/.bashrc returns early when not interactive.
    const std::string bashrc = home(machine) + "/.bashrc";
    const std::string rest = exists(bashrc) ? read_file(bashrc) : "";
    write_file(bashrc, "PATH=" + dir_.file("bin") + ":\"$PATH\"\n" + rest);
    const passwd* user = getpwnam(name.c_str());
    if (user == nullptr || chown(bashrc.c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("cannot give " + bashrc + " to " + name);
    }
  }

  for (const char* key : {"host_key", "client_key", "refused_key"}) {
    must(run_shell("ssh-keygen -q -t ed25519 -N '' -C '' -f '" + dir_.file(key) + "'"),
         "ssh-keygen");
  }
  const std::string host_key = read_file(dir_.file("host_key.pub"));
  write_file(dir_.file("authorized_keys"), read_file(dir_.file("client_key.pub")));
  chmod(dir_.file("authorized_keys").c_str(), 0644);

  const int port = free_port();
  const std::string at = ":" + std::to_string(port);
  write_file(dir_.file("known_hosts"), "[127.0.0.2]" + at + ",[127.0.0.3]" + at + " " + host_key);
  write_file(dir_.file("sshd_config"),
             "ListenAddress 127.0.0.2" + at + "\nListenAddress 127.0.0.3" + at + "\nHostKey " +
                 dir_.file("host_key") +
                 "\nPidFile none"
                 "\nAuthorizedKeysFile " +
                 dir_.file("authorized_keys") +
                 // The keys sit in a folder under /tmp, which strict modes refuse.
                 "\nStrictModes no"
                 "\nAuthenticationMethods publickey"
                 "\nUsePAM no"
                 "\nLogLevel VERBOSE\n");
  for (bool beta_refuses : {false, true}) {
    std::string config;
    for (const std::string machine : kMachines) {
      const bool refused = beta_refuses && machine == "beta";
      config += "Host " + machine + "\n  HostName " + address_of(machine) + "\n  User " +
                account(machine) + "\n  IdentityFile " +
                dir_.file(refused ? "refused_key" : "client_key") + "\n";
    }
    config += "Host *\n  Port " + std::to_string(port) +
              "\n  IdentitiesOnly yes"
              "\n  UserKnownHostsFile " +
              dir_.file("known_hosts") +
              "\n  GlobalKnownHostsFile /dev/null"
              "\n  StrictHostKeyChecking yes"
              "\n  BatchMode yes\n";
    const std::string name = beta_refuses ? "ssh_beta_refuses" : "ssh";
    write_file(dir_.file(name + "_config"), config);
    // One program, not a command line: parallel starts the master
    // connection of -M by running its ssh command as a single name.
    write_file(dir_.file(name),
               "#!/bin/sh\nexec ssh -F '" + dir_.file(name + "_config") + "' \"$@\"\n");
    chmod(dir_.file(name).c_str(), 0755);
  }

  // Privilege separation needs this folder, which the package's own
  // service makes at its start. Left in place: another server may use it.
  mkdir("/run/sshd", 0755);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  const std::string config = dir_.file("sshd_config"), log = dir_.file("sshd.log");
  const char* argv[] = {kSshd, "-D", "-f", config.c_str(), "-E", log.c_str(), nullptr};
  int failed = posix_spawn(&server_, kSshd, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    server_ = -1;
    throw std::runtime_error("cannot start sshd");
  }
  // However long a loaded machine takes to start it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      throw std::runtime_error("sshd stopped: " + this->log());
    }
    if (accepts("127.0.0.2", port) && accepts("127.0.0.3", port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("sshd does not answer: " + this->log());
}

void LoopbackSsh::stop() {
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  // -f: also where a session of the account has not ended yet.
  for (const auto& name : accounts_made_) run_shell("/usr/sbin/userdel -r -f " + name);
  accounts_made_.clear();
  if (group_made_) run_shell("/usr/sbin/groupdel " + group_);
  group_made_ = false;
}

std::string LoopbackSsh::ssh(bool beta_refuses) const {
  return dir_.file(beta_refuses ? "ssh_beta_refuses" : "ssh");
}

std::string LoopbackSsh::account(const std::string& machine) const {
  return group_ + "-" + machine.substr(0, 1);
}

std::string LoopbackSsh::log() const {
  return exists(dir_.file("sshd.log")) ? read_file(dir_.file("sshd.log")) : "";
}

}  // namespace fixtures
