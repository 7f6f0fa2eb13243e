#!/usr/bin/env python3
"""Times uprightify against a plain QPDF copy and QPDF's own turn.

Usage: run.py <uprightify> <make_inputs> <folder> [rounds]

Runs every command on every input once to warm up, then `rounds` times
interleaved (A B C A B C ...), and prints the medians of wall time and
peak memory (from wait4's rusage of each child), the ratios, how well
uprightify kept the cores busy (its wall time over its CPU time shared
out on every core: 1.00 means no core ever waited), and the output size
over the input size. The folder is a few hundred small documents, each
converted by a process of its own, one after another, as a script over a
folder runs them: its row is the whole folder's (wall and CPU time summed,
the largest peak memory), so that starting a process counts as much as it
does there. Prints figures; asserts nothing.

Then the damaged files (make_inputs --damaged), each shape at two sizes
ten times apart: the tool's wall time, its time per MB of input, and
`qpdf --check`'s per MB, which rebuilds the same file, reads every object
its catalog reaches and decodes every stream: QPDF's own read of the whole
file. Each run is stopped at CAP_SECONDS, and shown as "> CAP_SECONDS s".
With a fifth argument `damaged`, only these rows run.
"""
import os
import statistics
import subprocess
import sys
import time

INPUTS = ["heavy", "mixed", "deck", "many", "folder"]
FOLDER_DOCUMENTS = 300  # as bench/make_inputs.cc writes them
# As bench/make_inputs.cc --damaged writes them, smaller size first.
DAMAGED = ["xref-words-50k", "xref-words-500k", "empty-trailers-30k", "empty-trailers-300k",
           "offset-zero-1k", "offset-zero-10k", "many-pages-10k", "many-pages-100k"]
# So that the bench always ends, whatever the tool does with a damaged file.
CAP_SECONDS = 120
# A run longer than this is not repeated: its noise is small beside it,
# and a slow tool would otherwise take the bench hours.
REPEAT_BELOW_SECONDS = 10


def run(argv):
    """Wall seconds, peak resident KiB and CPU seconds of one run of argv."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 3):  # qpdf: 3 = warnings
        sys.exit(f"failed: {' '.join(argv)}")
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def run_each(argvs):
    """As run(), for runs one after another: summed times, the largest peak."""
    results = [run(argv) for argv in argvs]
    return (sum(r[0] for r in results), max(r[1] for r in results),
            sum(r[2] for r in results))


def cpu_model():
    """The machine's CPU as /proc/cpuinfo names it, and its core count."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def inflater(tool):
    """The library that inflates turned pages' drawing in `tool`, and the
    Debian package and version it comes from."""
    try:
        linked = subprocess.run(["ldd", tool], capture_output=True, text=True).stdout
        path = next(line.split("=>")[1].split()[0] for line in linked.splitlines()
                    if "libisal" in line and "=>" in line)
        package = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)],
                                 capture_output=True, text=True).stdout.split(":")[0]
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                 capture_output=True, text=True).stdout
        return f"ISA-L ({package} {version}, {path})"
    except (OSError, StopIteration, IndexError):
        return "ISA-L (not found among the tool's libraries)"


# What each input is (bench/make_inputs.cc writes them).
DESCRIPTIONS = {
    "heavy": "2000 landscape pages, ~50 KB of vector drawing each, already Flate-compressed",
    "mixed": "5000 pages, portrait and landscape by turns, compressed text",
    "deck": "30 landscape slides with text, images, links, a gradient",
    "many": "100,000 pages sharing 5000 content streams",
    "folder": f"{FOLDER_DOCUMENTS} small documents, one process each",
}


def capped(argv):
    """Wall seconds and exit status of one run of argv; (None, None) past the cap."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        status = proc.wait(timeout=CAP_SECONDS)
    except subprocess.TimeoutExpired:
        # Asked to stop first, so that the tool can remove its temporary file.
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        return None, None
    return time.perf_counter() - start, status


def capped_median(argv, rounds):
    """Median wall seconds of up to `rounds` runs, and the last exit status."""
    times = []
    for _ in range(rounds):
        wall, status = capped(argv)
        if wall is None:
            return None, None
        times.append(wall)
        if wall > REPEAT_BELOW_SECONDS:
            break
    return statistics.median(times), status


def bench_damaged(tool, make_inputs, folder, rounds):
    """Prints the damaged files' rows."""
    paths = {name: f"{folder}/damaged/{name}.pdf" for name in DAMAGED}
    if not all(os.path.exists(path) for path in paths.values()):
        subprocess.run([make_inputs, "--damaged", f"{folder}/damaged"], check=True)
    print(f"damaged files: medians of up to {rounds} runs, each stopped at {CAP_SECONDS} s;"
          " qpdf = qpdf --check")
    print(f"{'input':20} {'MB':>7} {'uprightify':>11} {'exit':>4} {'s/MB':>8}"
          f" {'qpdf':>9} {'exit':>4} {'qpdf s/MB':>9} {'/qpdf':>8}")
    for name, path in paths.items():
        megabytes = os.path.getsize(path) / 1e6
        up, up_status = capped_median([tool, path, f"{folder}/damaged/{name}.out.pdf"], rounds)
        qp, qp_status = capped_median(["qpdf", "--check", path], rounds)
        if up is not None and qp is not None:
            ratio = f"{up / qp:.2f}"
        elif up is None and qp is not None:
            ratio = f"> {CAP_SECONDS / qp:.1f}"
        else:
            ratio = "-"
        print(f"{name:20} {megabytes:7.3f} {seconds(up):>11} {exit_status(up_status):>4}"
              f" {per_megabyte(up, megabytes):>8} {seconds(qp):>9} {exit_status(qp_status):>4}"
              f" {per_megabyte(qp, megabytes):>9} {ratio:>8}")


def seconds(wall):
    return f"> {CAP_SECONDS} s" if wall is None else f"{wall:.3f}s"


def exit_status(status):
    return "-" if status is None else str(status)


def per_megabyte(wall, megabytes):
    return "-" if wall is None else f"{wall / megabytes:.3f}"


def main():
    tool, make_inputs, folder = sys.argv[1:4]
    print(f"machine: {cpu_model()}")
    print(f"inflater of turned pages' drawing: {inflater(tool)}; QPDF's own otherwise: zlib")
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    os.makedirs(folder, exist_ok=True)
    if len(sys.argv) > 5 and sys.argv[5] == "damaged":
        bench_damaged(tool, make_inputs, folder, rounds)
        return

    def inputs(name):
        """The input files of `name`."""
        if name == "folder":
            return [f"{folder}/folder/{i:03d}.pdf" for i in range(FOLDER_DOCUMENTS)]
        return [f"{folder}/{name}.pdf"]

    if not all(os.path.exists(path) for name in INPUTS for path in inputs(name)):
        subprocess.run([make_inputs, folder], check=True)

    def commands(name):
        """Each command's runs over the input files of `name`."""
        runs = {"uprightify": [], "copy": [], "flatten": []}
        for src in inputs(name):
            out = src[:-len(".pdf")] + ".out"
            runs["uprightify"].append([tool, src, out + ".uprightify.pdf"])
            runs["copy"].append(["qpdf", src, out + ".copy.pdf"])
            runs["flatten"].append(
                ["qpdf", src, "--rotate=+90", "--flatten-rotation", out + ".flatten.pdf"])
        return runs

    samples = {(name, cmd): [] for name in INPUTS for cmd in commands(name)}
    for round_ in range(rounds + 1):
        for name in INPUTS:
            for cmd, argvs in commands(name).items():
                result = run_each(argvs)
                if round_ > 0:  # round 0 warms the caches
                    samples[(name, cmd)].append(result)

    def median(name, cmd, index):
        return statistics.median(s[index] for s in samples[(name, cmd)])

    for name in INPUTS:
        print(f"  {name:7} {DESCRIPTIONS[name]}")
    print(f"{rounds} rounds after a warm-up; medians;"
          " copy = qpdf in out, flatten = qpdf in --rotate=+90 --flatten-rotation out")
    cores = os.cpu_count()
    print(f"{'input':7} {'uprightify':>11} {'copy':>8} {'flatten':>8} {'/copy':>7} {'/flatten':>9}"
          f" {'CPU':>7} {'wall/(CPU/cores)':>17}"
          f" {'MiB':>7} {'copy MiB':>9} {'mem/copy':>9} {'out/in':>7}")
    for name in INPUTS:
        up, cp, fl = (median(name, c, 0) for c in ("uprightify", "copy", "flatten"))
        up_mem, cp_mem = median(name, "uprightify", 1), median(name, "copy", 1)
        # Each run's own ratio, then their median: wall and CPU time vary
        # together from run to run.
        busy = statistics.median(w / (c / cores) for w, _, c in samples[(name, "uprightify")])
        up_cpu = median(name, "uprightify", 2)
        size_in = sum(os.path.getsize(argv[1]) for argv in commands(name)["uprightify"])
        size_out = sum(os.path.getsize(argv[2]) for argv in commands(name)["uprightify"])
        print(f"{name:7} {up:10.3f}s {cp:7.3f}s {fl:7.3f}s {up / cp:7.2f} {up / fl:9.2f}"
              f" {up_cpu:6.3f}s {busy:17.2f}"
              f" {up_mem / 1024:7.1f} {cp_mem / 1024:9.1f} {up_mem / cp_mem:9.2f} {size_out / size_in:7.3f}")
    print()
    bench_damaged(tool, make_inputs, folder, rounds)


if __name__ == "__main__":
    main()
