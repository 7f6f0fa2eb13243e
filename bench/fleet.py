#!/usr/bin/env python3
"""Times the README's folder lines on one machine against two through ssh.

Usage: fleet.py <uprightify> <make_inputs> <folder> [rounds]

The two machines are an OpenSSH server of the script's own on 127.0.0.2
and 127.0.0.3, logged in to as an account made for the run (so it needs
root, and removes the account, the server and its keys at the end). Both
addresses are this machine, so the machines share its cores: the figures
show what the way there and back costs, not what more cores would gain.

Runs, on the 300 small documents of `make bench`'s folder row and on a
folder of copies of its heavy input, the lines of the README as they stand
(one machine; several machines; shared storage), the ssh ones also without
`-M`, each `rounds` times (one machine once more first, to warm the page
cache), and prints the median wall time, per document, and against one
machine. Prints figures; asserts
nothing.
"""
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAVY_COPIES = 8
SSHD = "/usr/sbin/sshd"


def readme_lines(marker):
    """The indented lines that follow `<!-- marker -->` in the README."""
    lines, found = [], False
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        for line in readme:
            if found:
                if not line.startswith("    "):
                    break
                lines.append(line[4:])
            found = found or line.strip() == f"<!-- {marker} -->"
    return "".join(lines)


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.2", 0))
        return s.getsockname()[1]


class Machines:
    """The server, its keys and the account, all under `scratch`."""

    def __init__(self, scratch):
        self.scratch, self.server, self.account = scratch, None, None

    def start(self, tool):
        scratch = self.scratch
        os.chmod(scratch, 0o755)
        os.makedirs(f"{scratch}/bin")
        shutil.copy(tool, f"{scratch}/bin/uprightify")
        account = "uprbench-" + os.path.basename(scratch)[-6:].lower().replace("_", "x")
        home = f"{scratch}/home"
        sh("/usr/sbin/useradd", "-m", "-d", home, "-s", "/bin/bash", "-p", "*", account)
        self.account = account
        # First in ~/.bashrc, which bash reads for a command run through
        # ssh, before the usual early return for non-interactive shells.
        with open(f"{home}/.bashrc", encoding="utf-8") as f:
            rest = f.read()
        with open(f"{home}/.bashrc", "w", encoding="utf-8") as f:
            f.write(f"PATH={scratch}/bin:\"$PATH\"\n" + rest)
        for key in ("host_key", "client_key"):
            sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", f"{scratch}/{key}")
        port = free_port()
        with open(f"{scratch}/host_key.pub") as f:
            host_key = f.read()
        with open(f"{scratch}/known_hosts", "w") as f:
            f.write(f"[127.0.0.2]:{port},[127.0.0.3]:{port} {host_key}")
        with open(f"{scratch}/sshd_config", "w") as f:
            f.write(f"ListenAddress 127.0.0.2:{port}\nListenAddress 127.0.0.3:{port}\n"
                    f"HostKey {scratch}/host_key\nPidFile none\n"
                    f"AuthorizedKeysFile {scratch}/client_key.pub\nStrictModes no\n"
                    "AuthenticationMethods publickey\nUsePAM no\n")
        with open(f"{scratch}/ssh_config", "w") as f:
            for machine, address in (("alpha", "127.0.0.2"), ("beta", "127.0.0.3")):
                f.write(f"Host {machine}\n  HostName {address}\n")
            f.write(f"Host *\n  Port {port}\n  User {self.account}\n"
                    f"  IdentityFile {scratch}/client_key\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {scratch}/known_hosts\n"
                    "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n"
                    "  BatchMode yes\n")
        os.makedirs("/run/sshd", exist_ok=True)  # as the package's service makes it
        self.server = subprocess.Popen([SSHD, "-D", "-f", f"{scratch}/sshd_config"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        for _ in range(200):
            try:
                for address in ("127.0.0.2", "127.0.0.3"):
                    socket.create_connection((address, port)).close()
                break
            except OSError:
                time.sleep(0.05)
        # One program, not a command line: parallel runs the master
        # connection of -M by the ssh command's name alone.
        self.ssh = f"{scratch}/ssh"
        with open(self.ssh, "w") as f:
            f.write(f"#!/bin/sh\nexec ssh -F {scratch}/ssh_config \"$@\"\n")
        os.chmod(self.ssh, 0o755)

    def close(self):
        if self.server:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait()
        if self.account:
            subprocess.run(["/usr/sbin/userdel", "-r", "-f", self.account], stderr=subprocess.DEVNULL)


def main():
    if os.geteuid() != 0 or not os.access(SSHD, os.X_OK):
        sys.exit("fleet.py needs root, to make the account the machines log in as, and "
                 f"{SSHD} (scripts/install-deps installs it)")
    tool, make_inputs, inputs = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    os.makedirs(inputs, exist_ok=True)
    if not os.path.exists(f"{inputs}/heavy.pdf") or not os.path.exists(f"{inputs}/folder"):
        subprocess.run([make_inputs, inputs], check=True)

    one = readme_lines("folder: one machine")
    several = readme_lines("folder: several machines")
    shared = readme_lines("folder: shared storage")
    variants = [("one machine", one, False),
                ("two, sent, one login per job", several.replace(" -M ", " "), True),
                ("two, sent, -M", several, True),
                ("two, shared, one login per job", shared.replace(" -M ", " "), True),
                ("two, shared, -M", shared, True)]

    scratch = tempfile.mkdtemp(prefix="uprightify-fleet-")
    machines = Machines(scratch)
    try:
        machines.start(tool)
        user = pwd.getpwnam(machines.account)
        folders = {}
        for name in ("small", "heavy"):
            pdfs = f"{scratch}/{name}/pdfs"
            os.makedirs(pdfs)
            if name == "small":
                for entry in sorted(os.listdir(f"{inputs}/folder")):
                    if entry.endswith(".pdf") and ".out." not in entry:  # not run.py's outputs
                        shutil.copy(f"{inputs}/folder/{entry}", pdfs)
            else:
                for i in range(HEAVY_COPIES):
                    shutil.copy(f"{inputs}/heavy.pdf", f"{pdfs}/heavy-{i}.pdf")
            # The shared runs write as the account.
            for root, dirs, files in os.walk(f"{scratch}/{name}"):
                for entry in [root] + [os.path.join(root, f) for f in files]:
                    os.chown(entry, user.pw_uid, user.pw_gid)
            folders[name] = (f"{scratch}/{name}", len(os.listdir(pdfs)))

        env = dict(os.environ, PARALLEL_SSH=machines.ssh, HOME=scratch,
                   PATH=f"{scratch}/bin:{os.environ.get('PATH', '/usr/bin:/bin')}")
        print(f"{rounds} rounds; medians; {os.cpu_count()} cores, "
              "both machines on this one")
        print(f"{'folder':7} {'documents':>9}  {'lines':32} {'wall':>8} {'per doc':>9} {'/one':>6}")
        for name, (folder, count) in folders.items():
            first = None
            for label, lines, uses_ssh in variants:
                walls = []
                # The first run on one machine warms the page cache; the
                # ssh runs, each minutes long on small files without -M,
                # go without.
                warm_up = 0 if uses_ssh else 1
                for round_ in range(rounds + warm_up):
                    shutil.rmtree(f"{folder}/upright", ignore_errors=True)
                    os.makedirs(f"{folder}/upright")
                    os.chown(f"{folder}/upright", user.pw_uid, user.pw_gid)
                    start = time.perf_counter()
                    done = subprocess.run(["bash", "-o", "pipefail", "-c", lines], cwd=folder,
                                          env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, text=True)
                    wall = time.perf_counter() - start
                    if done.returncode != 0 or len(os.listdir(f"{folder}/upright")) != count:
                        sys.exit(f"{label} on {name} failed: {done.stderr[-2000:]}")
                    if round_ >= warm_up:
                        walls.append(wall)
                wall = statistics.median(walls)
                first = first or wall
                print(f"{name:7} {count:9}  {label:32} {wall:7.2f}s {wall / count * 1000:7.1f}ms"
                      f" {wall / first:6.2f}", flush=True)
    finally:
        machines.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
