"""Benchmarks of KELVO against its peers, printed as one table.

    python3 bench/bench.py --bin BUILD/bin --tools TOOLS_DIR

BUILD/bin holds kelvo, kelvo-command and kelvo-zipcomment; TOOLS_DIR the static helpers
built from bench/*.c (measure, spawn_floor, trivial). scripts/bench builds both and runs
this.

Every figure is a whole process, run by the small static launcher `measure`: wall time from
just before posix_spawn to the return of wait4, peak resident memory from wait4's
ru_maxrss (the largest of the process and the children it waited for). A case made of
several processes (zip, then touch) adds their times and takes the largest peak. All cases
run on the same machine in the same run, with a warm page cache (nothing is dropped);
each is repeated and the table shows the best time. Every process runs without a terminal,
as under cron.

The work folder is $KELVO_BENCH_DIR, else a new folder under /tmp. The 1 GiB archive is
kept for the next run only when KELVO_BENCH_KEEP is set (the folder is then
$KELVO_BENCH_DIR or /tmp/kelvo-bench); everything else is removed at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

# The board trees of the end-to-end tests: CONFIG.RA is written by the same code.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import board as e2e_board  # noqa: E402

MIB = 1024 * 1024
GIB = 1024 * MIB

BIG_ARCHIVE_SIZE = GIB
BIG_MEMBER_SIZE = 16 * MIB
NODE_ARCHIVES = 200
NODE_ARCHIVE_SIZE = 5 * MIB
GROWTH_COUNTS = (1, 10, 100, 1000)
DESC_LIST_LINES = (10, 1000, 100000)
DESC_ARCHIVES = 100
ALLOC_COUNTS = (10, 100)
COMMENT_SIZE = 1536
TMPFS = "/dev/shm"

# The targets.
TARGET_BIG_VS_ZIP = 300.0  # zip -z at least this many times slower than kelvo-zipcomment
TARGET_BIG_VS_PYTHON = 10.0  # Python's zipfile at least this many times slower
TARGET_NODE_VS_FLOOR = 1.2  # kelvo at most this many times the two-process floor
TARGET_NODE_VS_ZIP_LOOP = 5.0  # the Info-ZIP loop at least this many times slower
TARGET_RSS_KIB = 3 * 1024  # kelvo's own peak resident memory below this
TARGET_FLAT = 1.5  # ms per archive with 1000 archives at most this many times with 10

PYTHON_SET_COMMENT = (
    "import sys, zipfile\n"
    "with open(sys.argv[2], 'rb') as f:\n"
    "    comment = f.read()\n"
    "with zipfile.ZipFile(sys.argv[1], 'a') as archive:\n"
    "    archive.comment = comment\n"
)

# Info-ZIP zip -z on each archive, then the archive's date back, as -k keeps it.
ZIP_LOOP = (
    'for f in "$1"/*.ZIP; do\n'
    '  t=$(stat -c %.9Y "$f") || exit 1\n'
    '  zip -q -z "$f" <"$2" || exit 1\n'
    '  touch -d "@$t" "$f" || exit 1\n'
    "done\n"
)
HOST_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}

MEASURE = None  # the launcher, set in main()


def note(text):
    print(text, file=sys.stderr, flush=True)


class Failed(Exception):
    pass


# Measuring ---------------------------------------------------------------------------------


def run_process(argv, env, stdin_path=None, cwd=None):
    """Runs argv once under the launcher; returns (wall ms, peak RSS KiB)."""
    command = [MEASURE] + (["-i", stdin_path] if stdin_path else []) + list(argv)
    out = subprocess.run(command, env=env, cwd=cwd, capture_output=True)
    if out.returncode != 0:
        raise Failed("%s ended with %d: %s" % (" ".join(argv), out.returncode,
                                               out.stderr[-2000:].decode(errors="replace")))
    wall_ns, rss_kib = out.stdout.split()
    return int(wall_ns) / 1e6, int(rss_kib)


def run_steps(*steps):
    """Runs (argv, env, stdin_path) steps one after the other: times add, peaks take the max."""
    total_ms, peak = 0.0, 0
    for argv, env, stdin_path in steps:
        wall_ms, rss = run_process(argv, env, stdin_path)
        total_ms += wall_ms
        peak = max(peak, rss)
    return total_ms, peak


def measure(repeats, once):
    """once(i) for i in range(repeats), each giving (wall ms, RSS KiB): the best time (other
    work on the machine only ever adds to a time) and the largest peak."""
    results = [once(i) for i in range(repeats)]
    return min(r[0] for r in results), max(r[1] for r in results)


# Fixtures ----------------------------------------------------------------------------------


def make_comments(folder):
    """Two CR LF comments of COMMENT_SIZE bytes that differ, so that every run really writes;
    each also as LF lines, which Info-ZIP zip turns into CR LF lines (dropping the last line
    end): fed CR LF, it would store CR CR LF."""
    pairs = []
    for variant in "AB":
        lines = []
        n = 0
        while sum(len(line) + 2 for line in lines) < COMMENT_SIZE - 64:
            n += 1
            lines.append(b"  %s  Benchmark banner, line %04d of the board's comment text"
                         % (variant.encode(), n))
        last = COMMENT_SIZE - sum(len(line) + 2 for line in lines) - 2
        lines.append(b"-" * last)
        crlf = b"".join(line + b"\r\n" for line in lines)
        assert len(crlf) == COMMENT_SIZE
        paths = []
        for suffix, data in (("crlf", crlf), ("lf", crlf.replace(b"\r\n", b"\n"))):
            path = os.path.join(folder, "comment-%s.%s" % (variant, suffix))
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        pairs.append((paths[0], paths[1], crlf))
    return pairs


def make_big_archive(path):
    """1 GiB of stored data in members of 16 MiB, written once with zipfile."""
    note("Making the 1 GiB archive %s ..." % path)
    member = os.urandom(MIB) * (BIG_MEMBER_SIZE // MIB)
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
        for i in range(BIG_ARCHIVE_SIZE // BIG_MEMBER_SIZE):
            archive.writestr("DATA%04d.BIN" % i, member)
    os.rename(partial, path)


def big_archive_ok(path):
    try:
        with zipfile.ZipFile(path) as archive:
            return len(archive.infolist()) == BIG_ARCHIVE_SIZE // BIG_MEMBER_SIZE
    except (OSError, zipfile.BadZipFile):
        return False


def comment_of(path):
    with zipfile.ZipFile(path) as archive:
        return archive.comment


def free_bytes(folder):
    stat = os.statvfs(folder)
    return stat.f_bavail * stat.f_frsize


class Board:
    """A board tree for node 1 with KELVO installed: C:\\RA (CONFIG.RA, the log, FID\\),
    C:\\KELVO (the programs and the templates), C:\\TEMP and the work directory C:\\CD\\1."""

    def __init__(self, folder, bin_dir):
        self.folder = folder
        self.drive_c = os.path.join(folder, "c")
        for sub in ("RA/FID", "KELVO", "TEMP", "CD/1"):
            os.makedirs(os.path.join(self.drive_c, sub), exist_ok=True)
        for built, installed in (("kelvo", "KELVO"), ("kelvo-command", "COMMAND.COM"),
                                 ("kelvo-zipcomment", "PKZIP.EXE")):
            shutil.copy2(os.path.join(bin_dir, built), self.path("KELVO", installed))
        with open(self.path("RA", "CONFIG.RA"), "wb") as f:
            f.write(e2e_board.config_ra("C:\\RA\\RA*N.LOG", 0, "C:\\RA\\FID", "C:\\CD"))
        self.work_dir = self.path("CD", "1")
        self.env = e2e_board.dos_environment(self.drive_c)
        if "TZ" in os.environ:
            self.env["TZ"] = os.environ["TZ"]
        self.variant = 0
        self.archives = 0
        self.plain = b""

    def path(self, *parts):
        return os.path.join(self.drive_c, *parts)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def next_templates(self):
        """Templates that differ from the last run's, so that every archive really gets a
        new comment in each run. Returns the plain banner."""
        self.variant += 1
        mark = b"AB"[self.variant % 2]
        box = b"\xcd" * 48
        lines = [b"\xc9" + box + b"\xbb"]
        for n in range(20):
            lines.append(b"\xba  Downloaded from THE BENCHMARK BBS   %c   line %02d     \xba"
                         % (mark, n))
        lines.append(b"\xc8" + box + b"\xbc")
        plain = b"".join(line + b"\r\n" for line in lines)
        self.plain = plain
        with open(self.path("KELVO", "KELVO.ASC"), "wb") as f:
            f.write(plain)
        with open(self.path("KELVO", "KELVO.MAC"), "wb") as f:
            f.write(b"".join(line + b"\r\n" for line in lines[:3] + [b"#DESCRIPTION#", lines[-1]]))
        return plain

    @staticmethod
    def archive_name(i):
        return "ARC%05d.ZIP" % i

    def make_archives(self, count, size):
        """count archives ARCnnnnn.ZIP in the work directory, each one stored member."""
        for name in os.listdir(self.work_dir):
            os.unlink(os.path.join(self.work_dir, name))
        data = os.urandom(min(size, MIB))
        if data:
            data = (data * (size // len(data) + 1))[:size]
        for i in range(count):
            with zipfile.ZipFile(os.path.join(self.work_dir, self.archive_name(i)), "w",
                                 zipfile.ZIP_STORED) as archive:
                archive.writestr("DATA.BIN", data)
        self.archives = count

    def write_desc_list(self, lines):
        """FILE_ID.1 of exactly `lines` lines: entries of three lines for as many of the
        archives as fit, spread evenly, and entries of other archives around them."""
        with_entry = min(self.archives, lines // 3)
        filler = lines - 3 * with_entry
        step = filler // with_entry if with_entry else 0
        out = []
        other = [0]

        def other_line():
            other[0] += 1
            return b"OTHER%03d.ZIP  Not on this node today" % (other[0] % 1000)

        for i in range(with_entry):
            out.extend(other_line() for _ in range(step))
            out.append(b"%-12s  Benchmark upload number %d" % (self.archive_name(i).encode(), i))
            out.append(b"  Its second line of description, as callers write them.")
            out.append(b"  Its third line.")
        while len(out) < lines:
            out.append(other_line())
        with open(self.path("RA", "FID", "FILE_ID.1"), "wb") as f:
            f.write(b"".join(line + b"\r\n" for line in out))

    def run(self, env_overrides=None):
        """One run of kelvo 1 with new templates: (wall ms, peak KiB)."""
        self.next_templates()
        env = dict(self.env, **(env_overrides or {}))
        return run_process([self.path("KELVO", "KELVO"), "1"], env, cwd=self.drive_c)

    def check_banners(self):
        """Every archive holds the plain banner of the last run, read back with zipfile."""
        for i in range(self.archives):
            if comment_of(os.path.join(self.work_dir, self.archive_name(i))) != self.plain:
                raise Failed("%s lacks the run's banner" % self.archive_name(i))


# The table ---------------------------------------------------------------------------------


def figure(value):
    if value is None:
        return ""
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value


class Table:
    HEADER = ("Group", "Case", "Runs", "Best ms", "x first", "ms/archive", "Peak RSS KiB",
              "Target", "Met")

    def __init__(self):
        self.rows = []

    def add(self, group, case, runs="", wall_ms=None, ratio=None, per_archive_ms=None,
            rss_kib=None, target="", met=None):
        self.rows.append((group, case, str(runs), figure(wall_ms), figure(ratio),
                          "" if per_archive_ms is None else "%.3f" % per_archive_ms,
                          "" if rss_kib is None else str(rss_kib), target,
                          "" if met is None else ("yes" if met else "NO")))

    def render(self):
        widths = [max(len(row[i]) for row in self.rows + [self.HEADER])
                  for i in range(len(self.HEADER))]

        def line(cells):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

        out = [line(self.HEADER), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        out.extend(line(row) for row in self.rows)
        return "\n".join(out)


# The groups --------------------------------------------------------------------------------


def group_big_archive(table, args, work, comments):
    group = "1 GiB archive"
    path = os.path.join(work, "BIG.ZIP")
    if big_archive_ok(path):
        note("Using the 1 GiB archive kept in %s" % path)
    else:
        make_big_archive(path)
    os.sync()
    zipcomment = os.path.join(args.bin, "kelvo-zipcomment")
    zip_program, touch_program = shutil.which("zip"), shutil.which("touch")

    def kelvo_once(i):
        return run_process([zipcomment, "-Z", "-k", path], HOST_ENV, comments[i % 2][0])

    def zip_once(i):
        seconds, nanoseconds = divmod(os.stat(path).st_mtime_ns, 10 ** 9)
        return run_steps(([zip_program, "-q", "-z", path], HOST_ENV, comments[i % 2][1]),
                         ([touch_program, "-d", "@%d.%09d" % (seconds, nanoseconds), path],
                          HOST_ENV, None))

    def python_once(i):
        return run_process([sys.executable, "-c", PYTHON_SET_COMMENT, path, comments[i % 2][0]],
                           HOST_ENV)

    note("1 GiB archive: kelvo-zipcomment -Z -k ...")
    k_ms, k_rss = measure(args.repeats, kelvo_once)
    if comment_of(path) != comments[(args.repeats - 1) % 2][2]:
        raise Failed("kelvo-zipcomment did not set the comment")
    table.add(group, "kelvo-zipcomment -Z -k (in place)", args.repeats, k_ms, 1.0, None, k_rss)

    note("1 GiB archive: Info-ZIP zip -z (writes a copy of the archive) ...")
    if free_bytes(work) > BIG_ARCHIVE_SIZE + 256 * MIB:
        z_ms, z_rss = measure(args.slow_repeats, zip_once)
        table.add(group, "zip -z, then touch -d @mtime", args.slow_repeats, z_ms, z_ms / k_ms,
                  None, z_rss, ">= %.0fx kelvo" % TARGET_BIG_VS_ZIP, z_ms / k_ms >= TARGET_BIG_VS_ZIP)
    else:
        table.add(group, "zip -z: skipped, needs 1 GiB more free space")

    note("1 GiB archive: Python zipfile in append mode ...")
    p_ms, p_rss = measure(args.repeats, python_once)
    if comment_of(path) != comments[(args.repeats - 1) % 2][2]:
        raise Failed("zipfile did not set the comment")
    table.add(group, "python3: ZipFile(p, 'a').comment = c", args.repeats, p_ms, p_ms / k_ms, None,
              p_rss, ">= %.0fx kelvo" % TARGET_BIG_VS_PYTHON, p_ms / k_ms >= TARGET_BIG_VS_PYTHON)
    if not os.environ.get("KELVO_BENCH_KEEP"):
        os.unlink(path)


def zip_loop_once(board):
    """The node's job done by a shell loop over Info-ZIP zip -z, with this run's banner."""
    banner_lf = os.path.join(board.folder, "banner-lf.txt")
    with open(banner_lf, "wb") as f:
        f.write(board.next_templates().replace(b"\r\n", b"\n"))
    return run_process(["/bin/sh", "-c", ZIP_LOOP, "sh", board.work_dir, banner_lf], HOST_ENV)


def group_node(table, args, work):
    group = "Node, %d x 5 MiB" % NODE_ARCHIVES
    n = NODE_ARCHIVES
    board = Board(os.path.join(work, "node"), args.bin)
    try:
        note("Node: making %d archives of 5 MiB ..." % n)
        board.make_archives(n, NODE_ARCHIVE_SIZE)
        os.sync()

        note("Node: kelvo ...")
        k_ms, k_rss = measure(args.repeats, lambda i: board.run())
        board.check_banners()
        table.add(group, "kelvo 1: the whole run", args.repeats, k_ms, 1.0, k_ms / n, k_rss)

        note("Node: the floor, two trivial static processes per archive ...")
        floor = [os.path.join(args.tools, "spawn_floor"), str(2 * n),
                 os.path.join(args.tools, "trivial")]
        f_ms, f_rss = measure(args.repeats, lambda i: run_process(floor, {}))
        table.add(group, "floor: %d trivial static processes" % (2 * n), args.repeats, f_ms,
                  f_ms / k_ms, f_ms / n, f_rss,
                  "kelvo <= %.1fx this (is %.2fx)" % (TARGET_NODE_VS_FLOOR, k_ms / f_ms),
                  k_ms / f_ms <= TARGET_NODE_VS_FLOOR)

        note("Node: a shell loop over Info-ZIP zip -z ...")
        z_ms, z_rss = measure(args.slow_repeats, lambda i: zip_loop_once(board))
        table.add(group, "sh loop: stat, zip -z, touch -d", args.slow_repeats, z_ms, z_ms / k_ms,
                  z_ms / n, z_rss, ">= %.0fx kelvo" % TARGET_NODE_VS_ZIP_LOOP,
                  z_ms / k_ms >= TARGET_NODE_VS_ZIP_LOOP)

        note("Node: kelvo alone (COMSPEC a trivial program) ...")
        shutil.copy2(os.path.join(args.tools, "trivial"), board.path("KELVO", "TRIVIAL"))
        a_ms, a_rss = measure(args.repeats,
                              lambda i: board.run({"COMSPEC": "C:\\KELVO\\TRIVIAL"}))
        table.add(group, "kelvo 1, COMSPEC a trivial program", args.repeats, a_ms, a_ms / k_ms,
                  a_ms / n, a_rss, "kelvo's RSS < %d KiB" % TARGET_RSS_KIB, a_rss < TARGET_RSS_KIB)
    finally:
        board.remove()

    # The same node in memory: what the archiver's forced writes cost on the disk.
    if os.path.isdir(TMPFS) and free_bytes(TMPFS) > n * NODE_ARCHIVE_SIZE + 512 * MIB:
        note("Node: kelvo with the board on tmpfs ...")
        board = Board(tempfile.mkdtemp(prefix="kelvo-bench-node-", dir=TMPFS), args.bin)
        try:
            board.make_archives(n, NODE_ARCHIVE_SIZE)
            t_ms, t_rss = measure(args.repeats, lambda i: board.run())
            board.check_banners()
            table.add(group, "kelvo 1, the board on tmpfs", args.repeats, t_ms, t_ms / k_ms,
                      t_ms / n, t_rss, "(no disk: is %.2fx floor)" % (t_ms / f_ms))
            note("Node: the shell loop with the board on tmpfs ...")
            l_ms, l_rss = measure(args.slow_repeats, lambda i: zip_loop_once(board))
            table.add(group, "sh loop, the board on tmpfs", args.slow_repeats, l_ms, l_ms / k_ms,
                      l_ms / n, l_rss, "(no disk: is %.2fx kelvo's)" % (l_ms / t_ms))
        finally:
            board.remove()


def group_growth(table, args, work):
    group = "Growth, archives"
    board = Board(os.path.join(work, "growth"), args.bin)
    try:
        board.make_archives(0, 0)
        zero_ms, zero_rss = measure(args.repeats, lambda i: board.run())
        table.add(group, "kelvo 1, no archive (start-up)", args.repeats, zero_ms, None, None,
                  zero_rss, "(below, x first: of ms/archive)")
        per_archive = {}
        for count in GROWTH_COUNTS:
            note("Growth: %d archives ..." % count)
            board.make_archives(count, 256)
            repeats = args.repeats if count <= 100 else args.slow_repeats
            ms, rss = measure(repeats, lambda i: board.run())
            board.check_banners()
            per_archive[count] = (ms - zero_ms) / count
            first = per_archive[GROWTH_COUNTS[0]]
            last = count == GROWTH_COUNTS[-1]
            spread = per_archive[count] / per_archive[GROWTH_COUNTS[1]] if last else None
            table.add(group, "kelvo 1, %d archive%s" % (count, "" if count == 1 else "s"),
                      repeats, ms, per_archive[count] / first, per_archive[count], rss,
                      "ms/archive <= %.1fx 10's (is %.2fx)" % (TARGET_FLAT, spread) if last else "",
                      spread <= TARGET_FLAT if last else None)

        # The same in memory: the disk's own costs (a journal that fills as the run goes on)
        # left out, what remains is KELVO's.
        if os.path.isdir(TMPFS) and free_bytes(TMPFS) > 256 * MIB:
            memory = Board(tempfile.mkdtemp(prefix="kelvo-bench-growth-", dir=TMPFS), args.bin)
            try:
                memory.make_archives(0, 0)
                base_ms, _ = measure(args.repeats, lambda i: memory.run())
                low, high = GROWTH_COUNTS[1], GROWTH_COUNTS[-1]
                per = {}
                for count in (low, high):
                    note("Growth: %d archives on tmpfs ..." % count)
                    memory.make_archives(count, 256)
                    repeats = args.repeats if count <= 100 else args.slow_repeats
                    ms, rss = measure(repeats, lambda i: memory.run())
                    memory.check_banners()
                    per[count] = (ms - base_ms) / count
                    spread = per[high] / per[low] if count == high else None
                    table.add(group, "kelvo 1, %d archives, the board on tmpfs" % count, repeats,
                              ms, per[count] / per_archive[GROWTH_COUNTS[0]], per[count], rss,
                              "ms/archive <= %.1fx 10's (is %.2fx)" % (TARGET_FLAT, spread)
                              if spread else "", spread <= TARGET_FLAT if spread else None)
            finally:
                memory.remove()

        group = "Growth, FILE_ID.1"
        board.make_archives(DESC_ARCHIVES, 256)
        first = None
        for lines in DESC_LIST_LINES:
            note("Growth: a description list of %d lines ..." % lines)
            board.write_desc_list(lines)
            repeats = args.repeats if lines <= 1000 else args.slow_repeats
            ms, rss = measure(repeats, lambda i: board.run())
            per = (ms - zero_ms) / DESC_ARCHIVES
            first = first or per
            table.add(group, "kelvo 1, %d archives, %d lines" % (DESC_ARCHIVES, lines), repeats,
                      ms, per / first, per, rss)
    finally:
        board.remove()


def heap_allocations(board, count):
    """(all, in the loop) calls of malloc, calloc and realloc in a run over `count` archives."""
    board.make_archives(count, 256)
    board.next_templates()
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "count_allocations.py")
    out = subprocess.run([shutil.which("gdb"), "-batch", "-nx", "-x", script, "--args",
                          board.path("KELVO", "KELVO"), "1"],
                         env=board.env, cwd=board.drive_c, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    for line in out.stdout.splitlines():
        if line.startswith("allocations "):
            total, in_loop = line.split()[1:]
            return int(total), int(in_loop)
    raise Failed("gdb counted nothing: %s" % (out.stdout + out.stderr)[-2000:])


def group_allocations(table, args, work):
    group = "Heap allocations"
    if not shutil.which("gdb"):
        table.add(group, "skipped: gdb is not installed")
        return
    board = Board(os.path.join(work, "alloc"), args.bin)
    try:
        counts = {}
        for count in ALLOC_COUNTS:
            note("Allocations: kelvo under gdb, %d archives ..." % count)
            counts[count] = heap_allocations(board, count)
    finally:
        board.remove()
    low, high = ALLOC_COUNTS
    for count in ALLOC_COUNTS:
        total, in_loop = counts[count]
        table.add(group, "kelvo 1, %d archives: %d in all, %d in the loop" % (count, total, in_loop),
                  1)
    slope_all = (counts[high][0] - counts[low][0]) / (high - low)
    slope_loop = (counts[high][1] - counts[low][1]) / (high - low)
    table.add(group, "per archive: %.2f in all, %.2f in the loop" % (slope_all, slope_loop), "",
              target="none per archive in the loop", met=slope_loop == 0)


def machine():
    cpu = "unknown CPU"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True,
                                   env=dict(HOST_ENV)).stdout.splitlines():
            if line.startswith("Model name:"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return "%s, %d CPUs" % (cpu, os.cpu_count() or 0)


def main():
    global MEASURE
    parser = argparse.ArgumentParser(description="KELVO against its peers, as one table.")
    parser.add_argument("--bin", required=True, help="folder of kelvo, kelvo-command, kelvo-zipcomment")
    parser.add_argument("--tools", required=True, help="folder of measure, spawn_floor, trivial")
    parser.add_argument("--repeats", type=int, default=7, help="runs of each quick case")
    parser.add_argument("--slow-repeats", type=int, default=3,
                        help="runs of each case that copies archives or reads long lists")
    parser.add_argument("--only", default="big,node,growth,alloc",
                        help="groups to run, of big,node,growth,alloc")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.tools = os.path.abspath(args.tools)
    MEASURE = os.path.join(args.tools, "measure")

    keep = bool(os.environ.get("KELVO_BENCH_KEEP"))
    fixed = os.environ.get("KELVO_BENCH_DIR") or ("/tmp/kelvo-bench" if keep else "")
    if fixed:
        work = os.path.abspath(fixed)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="kelvo-bench-")
    scratch = tempfile.mkdtemp(prefix="run-", dir=work)
    only = set(args.only.split(","))
    table = Table()
    started = time.time()
    load = os.getloadavg()[0]
    try:
        comments = make_comments(scratch)
        if "big" in only:
            group_big_archive(table, args, work, comments)
        if "node" in only:
            group_node(table, args, work)
        if "growth" in only:
            group_growth(table, args, work)
        if "alloc" in only:
            group_allocations(table, args, work)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if not fixed:
            shutil.rmtree(work, ignore_errors=True)
    note("Done in %.0f s." % (time.time() - started))
    print("KELVO benchmarks, %s; %s, load %.1f at the start; work folder %s (warm cache);"
          " best of the runs." % (time.strftime("%Y-%m-%d"), machine(), load, work))
    print()
    print(table.render())


if __name__ == "__main__":
    main()
