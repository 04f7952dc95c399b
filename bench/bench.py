"""Benchmarks of KELVO against the floor and its peers, printed as one table.

    python3 bench/bench.py --bin BUILD/bin --tools TOOLS_DIR [--quick] [--only GROUPS]

BUILD/bin holds kelvo, kelvo-command and kelvo-zipcomment (and, for the bridge's rows,
kelvo-node, kelvo-bridge and KELVO.COM, run under Debian's dosbox); TOOLS_DIR the static helpers
built from bench/*.c (measure, spawn_floor, trivial). scripts/bench builds both and runs
this; bench/README.md says what each row means.

Every timed figure is a whole process, run by the small static launcher `measure`: wall time
from just before posix_spawn to the return of wait4, peak resident memory from wait4's
ru_maxrss (the largest of the process and the children it waited for). A case made of
several processes (zip, then touch) adds their times and takes the largest peak. sync(2)
runs before every timed run, so that no run pays for the dirty pages of the one before. The
cases of a group are run in alternating rounds (one run of each case per round, the order
rotated from round to round), so that a busy spell of the machine falls on all of them; the
table shows the best time of the rounds (other work on the machine only ever adds to a
time) and the median. Every process runs without a terminal, as under cron.

The work folder is $KELVO_BENCH_DIR, else a new folder under /tmp. The 1 GiB archive is
kept for the next run only when KELVO_BENCH_KEEP is set (the folder is then
$KELVO_BENCH_DIR or /tmp/kelvo-bench); everything else is removed at the end, the
journaled ext4 image (mounted through a loop device) included.
"""

import argparse
import os
import platform
import re
import shutil
import statistics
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

COMMENT_SIZE = 1536
TMPFS = "/dev/shm"
LOG_LINE = b'Rebanning file "'
TIMED_OUT = 124  # measure's exit code for a run it killed at its time limit


class Sizes:
    """The sizes of a full run, and of a --quick smoke run."""

    def __init__(self, quick):
        self.big_archive = 128 * MIB if quick else GIB
        self.big_member = 16 * MIB
        self.node_archives = 50 if quick else 200
        self.node_archive_size = 5 * MIB
        self.long_names = 1000 if quick else 10000
        self.long_name_limit_s = 15 if quick else 60
        self.growth_counts = (1, 10, 100) if quick else (1, 10, 100, 1000)
        self.desc_list_lines = (10, 1000) if quick else (10, 1000, 100000)
        self.desc_archives = 100
        self.alloc_counts = (10, 100)
        self.bridge_requests = 10 if quick else 50
        self.bridge_archives = 3
        self.wrapper_archives = 3  # as the sample board's node
        # Room for the node's three copies of the archives, and the file system's own.
        self.ext4_image = 3 * self.node_archives * self.node_archive_size + GIB


# The targets.
TARGET_BIG_VS_ZIP = 300.0  # zip -z at least this many times kelvo-zipcomment's time
TARGET_BIG_VS_PYTHON = 10.0  # Python's zipfile at least this many times
TARGET_STEADY_TMPFS = 1.10  # the steady node run at most this many times the floor, in memory
TARGET_STEADY_DISK = 1.10  # ... and on a disk
TARGET_CHANGING_DISK = 1.30  # the length-changing node run at most this many times, on a disk
TARGET_ZIP_LOOP = 6.0  # the Info-ZIP loop at least this many times kelvo's steady run, on a disk
TARGET_RSS_KIB = 3 * 1024  # kelvo's own peak resident memory below this
TARGET_LONG_NAMES = 2.0  # ms per archive with long names at most this many times with 8.3 names
TARGET_FLAT = 1.5  # ms per archive with 1000 archives at most this many times with 10
TARGET_WRAPPER_MS = 2.0  # kelvo-node's run at most this much above KELVO's own
# Flushes per comment change: none when the length stays, one when it changes, and one more
# when the end record's length field straddles a sector boundary.
TARGET_FLUSHES = {"same length": (0, 0), "shorter": (1, 2), "longer": (1, 2),
                  "first comment": (1, 2), "comment removed": (1, 2)}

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


def run_process(argv, env, stdin_path=None, cwd=None, limit_s=0):
    """Runs argv once under the launcher after a sync(2); returns (wall ms, peak RSS KiB,
    killed at limit_s)."""
    command = [MEASURE] + (["-i", stdin_path] if stdin_path else [])
    command += (["-t", str(limit_s)] if limit_s else []) + list(argv)
    os.sync()
    out = subprocess.run(command, env=env, cwd=cwd, capture_output=True)
    killed = limit_s and out.returncode == TIMED_OUT
    if out.returncode != 0 and not killed:
        raise Failed("%s ended with %d: %s" % (" ".join(argv), out.returncode,
                                               out.stderr[-2000:].decode(errors="replace")))
    wall_ns, rss_kib = out.stdout.split()
    return int(wall_ns) / 1e6, int(rss_kib), bool(killed)


def run_steps(*steps):
    """Runs (argv, env, stdin_path) steps one after the other: times add, peaks take the max.
    One sync(2) before the first: the steps are one timed run."""
    total_ms, peak = 0.0, 0
    os.sync()
    for argv, env, stdin_path in steps:
        command = [MEASURE] + (["-i", stdin_path] if stdin_path else []) + list(argv)
        out = subprocess.run(command, env=env, capture_output=True)
        if out.returncode != 0:
            raise Failed("%s ended with %d" % (" ".join(argv), out.returncode))
        wall_ns, rss_kib = out.stdout.split()
        total_ms += int(wall_ns) / 1e6
        peak = max(peak, int(rss_kib))
    return total_ms, peak


class Samples:
    """The runs of one case: times in ms and peaks in KiB."""

    def __init__(self):
        self.times = []
        self.peaks = []

    def add(self, result):
        self.times.append(result[0])
        self.peaks.append(result[1])

    @property
    def runs(self):
        return len(self.times)

    @property
    def best(self):
        return min(self.times)

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def peak(self):
        return max(self.peaks)


def rounds(count, cases):
    """Runs each (name, once) of cases once per round for `count` rounds, the order rotated
    each round; once(round) returns (ms, KiB, ...) or None to leave that round out. Returns
    {name: Samples}."""
    samples = {name: Samples() for name, _ in cases}
    for r in range(count):
        shift = r % len(cases)
        for name, once in cases[shift:] + cases[:shift]:
            result = once(r)
            if result is not None:
                samples[name].add(result)
    return samples


# Fixtures ----------------------------------------------------------------------------------


def make_comments(folder):
    """Two comments of COMMENT_SIZE bytes that differ: CR LF lines, the last without its line
    end, and each also as LF lines. Info-ZIP zip, fed the LF form, stores exactly the CR LF
    form (it turns LF into CR LF and drops the last line end; fed CR LF it would store
    CR CR LF), so all three writers of the 1 GiB row keep the comment's length."""
    pairs = []
    for variant in "AB":
        lines = []
        n = 0
        while sum(len(line) + 2 for line in lines) < COMMENT_SIZE - 64:
            n += 1
            lines.append(b"  %s  Benchmark banner, line %04d of the board's comment text"
                         % (variant.encode(), n))
        last = COMMENT_SIZE - sum(len(line) + 2 for line in lines)
        lines.append(b"-" * last)
        crlf = b"\r\n".join(lines)
        assert len(crlf) == COMMENT_SIZE
        paths = []
        for suffix, data in (("crlf", crlf), ("lf", crlf.replace(b"\r\n", b"\n"))):
            path = os.path.join(folder, "comment-%s.%s" % (variant, suffix))
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        pairs.append((paths[0], paths[1], crlf))
    return pairs


def make_big_archive(path, sizes):
    """The big archive: stored data in members of 16 MiB, written once with zipfile."""
    note("Making the %d MiB archive %s ..." % (sizes.big_archive // MIB, path))
    member = os.urandom(MIB) * (sizes.big_member // MIB)
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
        for i in range(sizes.big_archive // sizes.big_member):
            archive.writestr("DATA%04d.BIN" % i, member)
    os.rename(partial, path)


def big_archive_ok(path, sizes):
    try:
        with zipfile.ZipFile(path) as archive:
            return len(archive.infolist()) == sizes.big_archive // sizes.big_member
    except (OSError, zipfile.BadZipFile):
        return False


def comment_of(path):
    with zipfile.ZipFile(path) as archive:
        return archive.comment


def free_bytes(folder):
    stat = os.statvfs(folder)
    return stat.f_bavail * stat.f_frsize


def zip_bytes(size, name="DATA.BIN"):
    """The bytes of an archive of one stored member of `size` random bytes."""
    path = tempfile.mktemp(prefix="kelvo-bench-", suffix=".zip")
    try:
        data = os.urandom(min(size, MIB))
        if data:
            data = (data * (size // len(data) + 1))[:size]
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr(name, data)
        with open(path, "rb") as f:
            return f.read()
    finally:
        if os.path.exists(path):
            os.unlink(path)


class Board:
    """A board tree for node 1 with KELVO installed: C:\\RA (CONFIG.RA, the log, FID\\),
    C:\\KELVO (the programs and the templates), C:\\TEMP and the work directory C:\\CD\\1."""

    def __init__(self, folder, bin_dir, lower=False):
        self.folder = folder
        self.drive_c = os.path.join(folder, "c")
        # Host names in lower case, as a board that dosemu2 made has them; else in upper
        # case, as DOSBox and a copied DOS tree have them.
        self.lower = lower
        for sub in ("RA/FID", "KELVO", "TEMP", "CD/1"):
            os.makedirs(self.path(*sub.split("/")), exist_ok=True)
        self.program_dirs = ["KELVO"]
        self.install("KELVO", bin_dir)
        with open(self.path("RA", "CONFIG.RA"), "wb") as f:
            f.write(e2e_board.config_ra("C:\\RA\\RA*N.LOG", 0, "C:\\RA\\FID", "C:\\CD"))
        self.work_dir = self.path("CD", "1")
        self.log = self.path("RA", "RA1.LOG")
        if lower:
            open(self.log, "wb").close()  # a log the board made: KELVO would name it in upper case
        self.env = e2e_board.dos_environment(self.drive_c)
        if "TZ" in os.environ:
            self.env["TZ"] = os.environ["TZ"]
        self.variant = 0
        self.names = []
        self.plain = b""
        self.log_start = None

    def path(self, *parts):
        if self.lower:
            parts = [part.lower() for part in parts]
        return os.path.join(self.drive_c, *parts)

    def install(self, folder, bin_dir):
        """The three programs in C:\\<folder>, under their DOS names; the templates go beside
        each installed kelvo."""
        os.makedirs(self.path(folder), exist_ok=True)
        for built, installed in e2e_board.PROGRAMS.items():
            shutil.copy2(os.path.join(bin_dir, built), self.path(folder, installed))
        if folder not in self.program_dirs:
            self.program_dirs.append(folder)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def next_templates(self, change_length=False):
        """Templates that differ from the last run's, so that every archive really gets a
        new comment in each run: of the same length, or with change_length one line more or
        less than the last. Returns the plain banner."""
        self.variant += 1
        mark = b"AB"[self.variant % 2]
        box = b"\xcd" * 48
        lines = [b"\xc9" + box + b"\xbb"]
        body = 20 + (self.variant % 2 if change_length else 0)
        for n in range(body):
            lines.append(b"\xba  Downloaded from THE BENCHMARK BBS   %c   line %02d     \xba"
                         % (mark, n))
        lines.append(b"\xc8" + box + b"\xbc")
        plain = b"".join(line + b"\r\n" for line in lines)
        self.plain = plain
        for folder in self.program_dirs:
            with open(self.path(folder, "KELVO.ASC"), "wb") as f:
                f.write(plain)
            with open(self.path(folder, "KELVO.MAC"), "wb") as f:
                f.write(b"".join(line + b"\r\n"
                                 for line in lines[:3] + [b"#DESCRIPTION#", lines[-1]]))
        return plain

    def make_archives(self, count, size, names=None):
        """count archives in the work directory, each one stored member of `size` bytes,
        named ARCnnnnn.ZIP or by `names`."""
        for name in os.listdir(self.work_dir):
            os.unlink(os.path.join(self.work_dir, name))
        self.names = list(names) if names else ["ARC%05d.ZIP" % i for i in range(count)]
        if self.lower:
            self.names = [name.lower() for name in self.names]
        data = zip_bytes(size)
        for name in self.names:
            with open(os.path.join(self.work_dir, name), "wb") as f:
                f.write(data)

    def write_desc_list(self, lines):
        """FILE_ID.1 of exactly `lines` lines: entries of three lines for as many of the
        archives as fit, spread evenly, and entries of other archives around them."""
        with_entry = min(len(self.names), lines // 3)
        filler = lines - 3 * with_entry
        step = filler // with_entry if with_entry else 0
        out = []
        other = [0]

        def other_line():
            other[0] += 1
            return b"OTHER%03d.ZIP  Not on this node today" % (other[0] % 1000)

        for i in range(with_entry):
            out.extend(other_line() for _ in range(step))
            out.append(b"%-12s  Benchmark upload number %d" % (self.names[i].encode(), i))
            out.append(b"  Its second line of description, as callers write them.")
            out.append(b"  Its third line.")
        while len(out) < lines:
            out.append(other_line())
        with open(self.path("RA", "FID", "FILE_ID.1"), "wb") as f:
            f.write(b"".join(line + b"\r\n" for line in out))

    def logged(self):
        """How many archives the log names so far."""
        try:
            with open(self.log, "rb") as f:
                return f.read().count(LOG_LINE)
        except FileNotFoundError:
            return 0

    def keep_log(self):
        """From now on every timed run starts from the log as it is now, so that a log grown
        by the earlier rounds does not weigh on the later ones."""
        with open(self.log, "rb") as f:
            self.log_start = f.read()

    def run(self, env_overrides=None, change_length=False, limit_s=0, new_banner=True,
            programs="KELVO"):
        """One run of kelvo 1 (the release installed in C:\\<programs>), with new templates
        unless new_banner is false (a run that writes no archive must leave the next run a
        banner that differs from the last one written): (wall ms, peak KiB, killed)."""
        if new_banner:
            self.next_templates(change_length)
        if self.log_start is not None:
            with open(self.log, "wb") as f:
                f.write(self.log_start)
        env = dict(self.env, **(env_overrides or {}))
        if programs != "KELVO":
            env.update(PATH="C:\\" + programs, COMSPEC="C:\\%s\\COMMAND.COM" % programs)
        return run_process([self.path(programs, "KELVO"), "1"], env, cwd=self.drive_c,
                           limit_s=limit_s)

    def check_banners(self):
        """Every archive holds the plain banner of the last run, read back with zipfile."""
        for name in self.names:
            if comment_of(os.path.join(self.work_dir, name)) != self.plain:
                raise Failed("%s lacks the run's banner" % name)


# File systems ------------------------------------------------------------------------------


def mount_of(path):
    """(device, mount point, type, options) of the mount that holds path."""
    path = os.path.realpath(path)
    best = None
    with open("/proc/self/mounts") as f:
        for line in f:
            device, point, kind, options = line.split()[:4]
            point = point.replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and (
                    best is None or len(point) >= len(best[1])):
                best = (device, point, kind, options)
    return best


def journal_of(device, kind, options):
    """Whether the file system keeps a journal, as far as the kernel shows it."""
    if kind == "tmpfs":
        return "no (memory)"
    if kind in ("ext3", "ext4"):
        name = os.path.basename(os.path.realpath(device))
        if any(entry.startswith(name + "-") for entry in os.listdir("/proc/fs/jbd2")):
            data = re.search(r"data=(\w+)", options)
            return "yes, data=%s" % (data.group(1) if data else "ordered")
        return "no"
    if kind == "xfs":
        return "yes (its log)"
    if kind == "btrfs":
        return "no (copy-on-write)"
    return "unknown"


def describe_fs(path):
    device, point, kind, options = mount_of(path)
    return "%s on %s (%s at %s), journal: %s" % (
        kind, device, path, point, journal_of(device, kind, options))


class Ext4Image:
    """A journaled ext4 file system in an image file, mounted through a loop device."""

    def __init__(self, work, size):
        self.image = os.path.join(work, "ext4.img")
        self.point = os.path.join(work, "ext4")
        self.mounted = False
        self.why_not = ""
        try:
            with open(self.image, "wb") as f:
                f.truncate(size)
            # Inode tables and the journal written now, not by a kernel thread during the runs.
            subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0",
                            "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            self.image], check=True, capture_output=True)
            os.makedirs(self.point, exist_ok=True)
            out = subprocess.run(["mount", "-o", "loop", self.image, self.point],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                raise OSError(out.stderr.strip() or "mount failed")
            self.mounted = True
        except (OSError, subprocess.CalledProcessError) as error:
            reason = getattr(error, "stderr", None) or str(error)
            self.why_not = (reason.decode(errors="replace") if isinstance(reason, bytes)
                            else str(reason)).strip().splitlines()[-1]
            self.remove()

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.point], capture_output=True)
            self.mounted = False
        if os.path.isdir(self.point):
            try:
                os.rmdir(self.point)
            except OSError:
                pass
        if os.path.exists(self.image):
            os.unlink(self.image)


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
    HEADER = ("Group", "Case", "Where", "Runs", "Best ms", "Median ms", "ms/archive", "Ratio",
              "Peak RSS KiB", "Target", "Met")

    def __init__(self):
        self.rows = []

    def add(self, group, case, where="", samples=None, per_archive=None, ratio=None, target="",
            met=None, runs=None):
        """One row; per_archive is a time in ms, or a text."""
        best = None
        if samples is not None:
            runs, best = samples.runs, samples.best
        if isinstance(per_archive, float):
            per_archive = "%.3f" % per_archive
        self.rows.append((
            group, case, where, "" if runs is None else str(runs), figure(best),
            figure(samples.median) if samples else "", per_archive or "",
            "" if ratio is None else "%.2fx" % ratio,
            str(samples.peak) if samples else "", target,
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
    sizes = args.sizes
    big = "1 GiB" if sizes.big_archive == GIB else "%d MiB" % (sizes.big_archive // MIB)
    group = "%s archive" % big
    where = "disk"
    path = os.path.join(work, "BIG.ZIP")
    if big_archive_ok(path, sizes):
        note("Using the big archive kept in %s" % path)
    else:
        make_big_archive(path, sizes)
    zipcomment = os.path.join(args.bin, "kelvo-zipcomment")
    zip_program, touch_program = shutil.which("zip"), shutil.which("touch")
    zip_room = free_bytes(work) > sizes.big_archive + 256 * MIB
    state = {"comment": None}

    def checked(result, variant):
        state["comment"] = comments[variant][2]
        return result

    # Each run writes the other comment of the same length: every writer really writes.
    def other():
        return 0 if state["comment"] == comments[1][2] else 1

    def kelvo_once(r):
        v = other()
        return checked(run_process([zipcomment, "-Z", "-k", path], HOST_ENV, comments[v][0]), v)

    def zip_once(r):
        if not zip_room or r >= args.slow_repeats:
            return None
        v = other()
        seconds, nanoseconds = divmod(os.stat(path).st_mtime_ns, 10 ** 9)
        return checked(run_steps(([zip_program, "-q", "-z", path], HOST_ENV, comments[v][1]),
                                 ([touch_program, "-d", "@%d.%09d" % (seconds, nanoseconds), path],
                                  HOST_ENV, None)), v)

    def python_once(r):
        v = other()
        return checked(run_process([sys.executable, "-c", PYTHON_SET_COMMENT, path,
                                    comments[v][0]], HOST_ENV), v)

    # The first comment, untimed: from then on every write keeps the length.
    subprocess.run([zipcomment, "-Z", "-k", path], env=HOST_ENV, check=True,
                   stdin=open(comments[0][0], "rb"))
    state["comment"] = comments[0][2]
    note("%s: kelvo-zipcomment, zip -z and Python's zipfile in %d rounds ..."
         % (group, args.repeats))
    cases = [("kelvo", kelvo_once), ("python", python_once), ("zip", zip_once)]
    s = rounds(args.repeats, cases)
    if comment_of(path) != state["comment"]:
        raise Failed("the big archive lacks the last comment written")
    k = s["kelvo"].best
    table.add(group, "kelvo-zipcomment -Z -k (in place)", where, s["kelvo"], ratio=1.0)
    if s["zip"].runs:
        z = s["zip"].best
        table.add(group, "zip -z, then touch -d @mtime", where, s["zip"], ratio=z / k,
                  target=">= %.0fx kelvo-zipcomment" % TARGET_BIG_VS_ZIP,
                  met=z / k >= TARGET_BIG_VS_ZIP)
    else:
        table.add(group, "zip -z: skipped, needs %d MiB more free space"
                  % (sizes.big_archive // MIB), where)
    p = s["python"].best
    table.add(group, "python3: ZipFile(p, 'a').comment = c", where, s["python"], ratio=p / k,
              target=">= %.0fx kelvo-zipcomment" % TARGET_BIG_VS_PYTHON,
              met=p / k >= TARGET_BIG_VS_PYTHON)
    if not os.environ.get("KELVO_BENCH_KEEP"):
        os.unlink(path)


def zip_loop_once(board):
    """The node's job done by a shell loop over Info-ZIP zip -z, with a banner of the same
    length as the last run's (zip stores the LF lines as CR LF lines)."""
    banner_lf = os.path.join(board.folder, "banner-lf.txt")
    with open(banner_lf, "wb") as f:
        f.write(board.next_templates().replace(b"\r\n", b"\n"))
    return run_process(["/bin/sh", "-c", ZIP_LOOP, "sh", board.work_dir, banner_lf], HOST_ENV)


def node_on(table, args, where, folder, disk, zip_loop):
    """The node run on the file system that holds folder, against the floor: rows for the
    steady and the length-changing run, kelvo alone, and (zip_loop) the Info-ZIP loop."""
    sizes = args.sizes
    n = sizes.node_archives
    group = "Node, %d x %d MiB" % (n, sizes.node_archive_size // MIB)
    boards = {}
    try:
        note("Node on %s: making the archives ..." % where)
        names = ["steady", "changing"] + (["zip"] if zip_loop else [])
        first = None
        for name in names:
            boards[name] = Board(os.path.join(folder, "node-" + name), args.bin)
            if first is None:
                boards[name].make_archives(n, sizes.node_archive_size)
                first = boards[name]
            else:
                boards[name].names = list(first.names)
                for archive in first.names:
                    shutil.copyfile(os.path.join(first.work_dir, archive),
                                    os.path.join(boards[name].work_dir, archive))
        # Untimed: the first comment, and a log to start each timed run from.
        for name in ("steady", "changing"):
            boards[name].run(change_length=(name == "changing"))
            boards[name].keep_log()
        # Stand-ins that write nothing, to split the run's cost: a trivial program as the
        # command interpreter, and one as the archiver that kelvo-command starts.
        steady = boards["steady"]
        shutil.copy2(os.path.join(args.tools, "trivial"), steady.path("KELVO", "TRIVIAL"))
        os.makedirs(steady.path("NOZIP"), exist_ok=True)
        shutil.copy2(os.path.join(args.tools, "trivial"), steady.path("NOZIP", "PKZIP.EXE"))

        if args.previous_bin:
            steady.install("PREV", args.previous_bin)
        # The floor starts its trivial program from the board's C:\KELVO, where the two
        # programs that a run starts per archive lie: a program started from tmpfs takes
        # longer to start than one from a disk's file system, whatever it does. The same
        # floor from the build folder shows by how much.
        floor = [os.path.join(args.tools, "spawn_floor"), str(2 * n), steady.path("KELVO", "TRIVIAL")]
        floor_built = floor[:2] + [os.path.join(args.tools, "trivial")]
        cases = [
            ("floor", lambda r: run_process(floor, {})),
            ("floor_built", lambda r: run_process(floor_built, {})),
            ("steady", lambda r: boards["steady"].run()),
            ("changing", lambda r: boards["changing"].run(change_length=True)),
            ("alone", lambda r: steady.run({"COMSPEC": "C:\\KELVO\\TRIVIAL"}, new_banner=False)),
            ("command", lambda r: steady.run({"PATH": "C:\\NOZIP"}, new_banner=False)),
        ]
        if args.previous_bin:
            cases.append(("previous", lambda r: steady.run(programs="PREV")))
        if zip_loop:
            cases.append(("zip", lambda r: zip_loop_once(boards["zip"])
                          if r < args.slow_repeats else None))
        note("Node on %s: %d rounds of %s ..."
             % (where, args.repeats, ", ".join(c[0] for c in cases)))
        s = rounds(args.repeats, cases)
        boards["changing"].check_banners()
        boards["steady"].check_banners()
    finally:
        for b in boards.values():
            b.remove()

    f = s["floor"].best
    table.add(group, "floor: %d trivial static processes, started from C:\\KELVO" % (2 * n), where,
              s["floor"], f / n, ratio=1.0)
    fb = s["floor_built"].best
    table.add(group, "the same floor, the trivial program started from the build folder (%s)"
              % describe_fs(args.tools).split(" (")[0], where, s["floor_built"], fb / n, ratio=fb / f)
    steady_target = TARGET_STEADY_DISK if disk else TARGET_STEADY_TMPFS
    st = s["steady"].best
    table.add(group, "kelvo 1, steady (same comment length)", where, s["steady"], st / n,
              ratio=st / f, target="<= %.2fx floor" % steady_target, met=st / f <= steady_target)
    ch = s["changing"].best
    table.add(group, "kelvo 1, every comment changes length", where, s["changing"], ch / n,
              ratio=ch / f, target="<= %.2fx floor" % TARGET_CHANGING_DISK if disk else "",
              met=ch / f <= TARGET_CHANGING_DISK if disk else None)
    al = s["alone"].best
    table.add(group, "kelvo 1, COMSPEC a trivial program", where, s["alone"], al / n,
              ratio=al / f, target="kelvo's RSS < %d KiB" % TARGET_RSS_KIB,
              met=s["alone"].peak < TARGET_RSS_KIB)
    co = s["command"].best
    table.add(group, "kelvo 1, PKZIP.EXE a trivial program", where, s["command"], co / n,
              ratio=co / f)
    if args.previous_bin:
        pr = s["previous"].best
        table.add(group, "release %s, steady, on the same board (this tree: %.2fx its time)"
                  % (args.previous_name, st / pr), where, s["previous"], pr / n, ratio=pr / f)
    else:
        table.add(group, "release %s: %s" % (args.previous_name, args.previous_missing), where)
    # What stands above the floor, per archive: kelvo's own work (its run with a trivial
    # interpreter, less one bare start), then what kelvo-command and kelvo-zipcomment add to a
    # bare start each. Taken within each round, whose runs follow each other closely, and the
    # median of the rounds: a difference of two best runs would pair runs of different spells.
    split = ("floor", "alone", "command", "steady", "changing")
    per_round = list(zip(*(s[c].times for c in split)))
    parts = []
    for f_r, al_r, co_r, st_r, ch_r in per_round:
        own = (al_r - f_r / 2) / n
        parts.append((own, (co_r - f_r) / n - own, (st_r - co_r) / n, (ch_r - co_r) / n))
    own, command, zs, zc = (1000 * statistics.median(p) for p in zip(*parts))
    table.add(group, "above the floor, us/archive: kelvo %.0f, kelvo-command %.0f,"
              " kelvo-zipcomment %.0f steady, %.0f changing" % (own, command, zs, zc), where)
    in_place, resized = flush_costs(folder)
    table.add(group, "one fdatasync, median of 100: %.3f ms after an in-place write, %.3f ms"
              " after a change of size (%.2fx, %.2fx the floor's ms/archive)"
              % (in_place, resized, in_place / (f / n), resized / (f / n)), where)
    if zip_loop:
        z = s["zip"].best
        table.add(group, "sh loop: stat, zip -z, touch -d (is %.1fx changing)" % (z / ch), where,
                  s["zip"], z / n, ratio=z / f,
                  target=">= %.0fx steady (is %.1fx)" % (TARGET_ZIP_LOOP, z / st),
                  met=z / st >= TARGET_ZIP_LOOP if disk else None)


def flush_costs(folder, rounds_count=100):
    """The median time of one fdatasync on the file system of folder, in ms: after a small
    in-place write into a 5 MiB file, and after a write that changes the file's size (which
    a data flush must carry too). Timed in this process around the call alone."""
    path = os.path.join(folder, "flush-probe")
    size = 5 * MIB
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    fd = os.open(path, os.O_RDWR)
    try:
        os.fsync(fd)
        in_place, resized = [], []
        for i in range(rounds_count):
            os.pwrite(fd, b"%22d" % i, size - 22)
            started = time.perf_counter()
            os.fdatasync(fd)
            in_place.append(time.perf_counter() - started)
            if i % 2:
                os.ftruncate(fd, size)
            else:
                os.pwrite(fd, b"%100d" % i, size)
            started = time.perf_counter()
            os.fdatasync(fd)
            resized.append(time.perf_counter() - started)
    finally:
        os.close(fd)
        os.unlink(path)
    return 1000 * statistics.median(in_place), 1000 * statistics.median(resized)


def group_node(table, args, work, file_systems):
    sizes = args.sizes
    need = 3 * sizes.node_archives * sizes.node_archive_size + 256 * MIB
    for where, folder in file_systems:
        memory = where == "tmpfs"
        # In memory the loop would hold another copy of every archive; its target is on a disk.
        room = need - (0 if not memory else sizes.node_archives * sizes.node_archive_size)
        if free_bytes(folder) < room:
            table.add("Node", "skipped: needs %d MiB free" % (room // MIB), where)
            continue
        node_folder = tempfile.mkdtemp(prefix="kelvo-bench-node-", dir=folder)
        try:
            node_on(table, args, where, node_folder, not memory, not memory)
        finally:
            shutil.rmtree(node_folder, ignore_errors=True)


def long_names(count):
    """Long host names that share all but their first five characters. An alias keeps five
    characters of the name and two check characters, so names that shared their start would
    share aliases by the hundred, and DOS reaches only one host file under each."""
    return ["%05d uploaded from the long-named share.zip" % i for i in range(count)]


def group_names(table, args):
    """The node run over long host names against the same count of 8.3 names, in memory so
    that what differs is the name lookup alone. A run still going at the time limit is
    stopped: ms/archive is then the time over the archives its log names."""
    sizes = args.sizes
    n = sizes.long_names
    group = "Names, %d archives" % n
    where = "tmpfs"
    folder = tempfile.mkdtemp(prefix="kelvo-bench-names-", dir=TMPFS)
    boards = {}
    results = {"short": [], "long": []}
    try:
        note("Names: making %d archives with 8.3 names and %d with long names ..." % (n, n))
        boards["short"] = Board(os.path.join(folder, "short"), args.bin)
        boards["short"].make_archives(n, 64)
        boards["long"] = Board(os.path.join(folder, "long"), args.bin)
        boards["long"].make_archives(n, 64, long_names(n))
        stopped = {"long": False, "short": False}

        def once(kind):
            def run(r):
                if stopped[kind]:
                    return None  # one stopped run says it; the next would only repeat it
                b = boards[kind]
                before = b.logged()
                ms, rss, killed = b.run(limit_s=sizes.long_name_limit_s)
                done = b.logged() - before
                stopped[kind] = killed
                results[kind].append((ms / done if done else float("inf"), ms, done, killed))
                return ms, rss
            return run

        note("Names: %d rounds, each run stopped after %d s ..."
             % (args.name_repeats, sizes.long_name_limit_s))
        s = rounds(args.name_repeats, [("short", once("short")), ("long", once("long"))])
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    per = {}
    for kind, case in (("short", "kelvo 1, 8.3 names"),
                       ("long", "kelvo 1, long names")):
        best = min(results[kind])
        per[kind] = best[0]
        _, ms, done, killed = best
        if killed:
            case += ": stopped after %.0f s, %d archives done" % (ms / 1000, done)
        ratio = per[kind] / per["short"]
        table.add(group, case, where, s[kind], per[kind] if done else "(none done)", ratio=ratio,
                  target=("ms/archive <= %.1fx 8.3 names" % TARGET_LONG_NAMES
                          if kind == "long" else ""),
                  met=ratio <= TARGET_LONG_NAMES if kind == "long" else None)


def flush_archive(path, straddle):
    """An archive of one stored member whose end record's 2-byte comment length field
    either straddles a 4 KiB (and so a 512-byte) boundary or sits well inside a sector."""
    base = zip_bytes(0)
    field = len(base) - 22 + 20  # offset of the comment length field, no comment yet
    wanted = 4095 if straddle else 100
    data_size = (wanted - field) % 4096
    with open(path, "wb") as f:
        f.write(zip_bytes(data_size))
    with open(path, "rb") as f:
        end = f.read()
    if (len(end) - 22 + 20) % 4096 != wanted:
        raise Failed("the end record of the flush archive is not where it was meant")


def count_flushes(zipcomment, path, comment_path, out_path):
    """fdatasync and fsync calls of one kelvo-zipcomment -Z -k run, counted by strace."""
    with open(comment_path, "rb") as comment:
        subprocess.run(["strace", "-f", "-c", "-e", "trace=fdatasync,fsync", "-o", out_path,
                        zipcomment, "-Z", "-k", path], env=HOST_ENV, stdin=comment, check=True,
                       capture_output=True)
    calls = 0
    with open(out_path) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] in ("fdatasync", "fsync"):
                calls += int(fields[3])
    return calls


def group_flushes(table, args, work):
    group = "Flushes per comment change"
    zipcomment = os.path.join(args.bin, "kelvo-zipcomment")
    if not shutil.which("strace"):
        table.add(group, "skipped: strace is not installed")
        return
    folder = tempfile.mkdtemp(prefix="flushes-", dir=work)
    long_comment = b"L" * 1000
    other_long = b"M" * 1000
    short_comment = b"S" * 400
    transitions = [("same length", long_comment, other_long),
                   ("shorter", long_comment, short_comment),
                   ("longer", short_comment, long_comment), ("first comment", None, long_comment),
                   ("comment removed", long_comment, b"")]
    try:
        for straddle in (False, True):
            for name, old, new in transitions:
                path = os.path.join(folder, "FLUSH.ZIP")
                flush_archive(path, straddle)
                if old is not None:
                    # In place: zipfile rewrites the end record where it stands.
                    with zipfile.ZipFile(path, "a") as archive:
                        archive.comment = old
                comment_path = os.path.join(folder, "new-comment")
                with open(comment_path, "wb") as f:
                    f.write(new)
                calls = count_flushes(zipcomment, path, comment_path,
                                      os.path.join(folder, "strace"))
                if comment_of(path) != new:
                    raise Failed("kelvo-zipcomment did not set the comment (%s)" % name)
                target = TARGET_FLUSHES[name][1 if straddle else 0]
                where = "length field straddles" if straddle else "length field in one sector"
                table.add(group, "%s: %d fdatasync/fsync" % (name, calls), where, runs=1,
                          target="<= %d" % target, met=calls <= target)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def group_growth(table, args, work):
    sizes = args.sizes
    group = "Growth, archives"
    where = "disk"
    board = Board(os.path.join(work, "growth"), args.bin)
    try:
        board.make_archives(0, 0)
        zero = rounds(args.repeats, [("zero", lambda r: board.run())])["zero"]
        table.add(group, "kelvo 1, no archive (start-up)", where, zero)
        zero_ms = zero.best
        per_archive = {}
        counts = sizes.growth_counts
        for count in counts:
            note("Growth: %d archives ..." % count)
            board.make_archives(count, 256)
            board.run()  # the first comment, untimed
            repeats = args.repeats if count <= 100 else args.slow_repeats
            s = rounds(repeats, [("run", lambda r: board.run())])["run"]
            board.check_banners()
            per_archive[count] = (s.best - zero_ms) / count
            last = count == counts[-1]
            spread = per_archive[count] / per_archive[counts[1]] if last else None
            table.add(group, "kelvo 1, %d archive%s" % (count, "" if count == 1 else "s"), where,
                      s, per_archive[count],
                      ratio=per_archive[count] / per_archive[counts[0]],
                      target="ms/archive <= %.1fx 10's (is %.2fx)" % (TARGET_FLAT, spread)
                      if last else "", met=spread <= TARGET_FLAT if last else None)

        group = "Growth, FILE_ID.1"
        board.make_archives(sizes.desc_archives, 256)
        board.run()
        first = None
        for lines in sizes.desc_list_lines:
            note("Growth: a description list of %d lines ..." % lines)
            board.write_desc_list(lines)
            repeats = args.repeats if lines <= 1000 else args.slow_repeats
            s = rounds(repeats, [("run", lambda r: board.run())])["run"]
            per = (s.best - zero_ms) / sizes.desc_archives
            first = first or per
            table.add(group, "kelvo 1, %d archives, %d lines" % (sizes.desc_archives, lines), where,
                      s, per, ratio=per / first)
    finally:
        board.remove()


def group_case(table, args, work):
    """The same run on a board whose host names are in upper case and on one whose names are
    in lower case, by this tree and by the previous release, in alternating rounds."""
    group = "Host names' case, %d archives" % args.sizes.desc_archives
    where = "disk"
    releases = [("this tree", "KELVO")]
    if args.previous_bin:
        releases.append(("release " + args.previous_name, "PREV"))
    boards = {}
    try:
        for lower in (False, True):
            b = Board(os.path.join(work, "case-%s" % ("lower" if lower else "upper")), args.bin,
                      lower=lower)
            if args.previous_bin:
                b.install("PREV", args.previous_bin)
            b.make_archives(args.sizes.desc_archives, 256)
            b.run()  # the first comment and the log, untimed
            b.keep_log()
            boards[lower] = b
        cases = [("%s %s" % (label, "lower" if lower else "upper"),
                  lambda r, b=boards[lower], p=programs: b.run(programs=p))
                 for label, programs in releases for lower in (False, True)]
        note("Host names' case: %d rounds of %s ..." % (args.repeats, ", ".join(c[0] for c in cases)))
        s = rounds(args.repeats, cases)
        for b in boards.values():
            b.check_banners()
    finally:
        for b in boards.values():
            b.remove()
    n = args.sizes.desc_archives
    base = s["this tree upper"].best
    for label, _ in releases:
        for lower in (False, True):
            name = "%s %s" % (label, "lower" if lower else "upper")
            t = s[name].best
            table.add(group, "kelvo 1 (%s), host names in %s case" % (label, "lower" if lower
                                                                        else "upper"),
                      where, s[name], t / n, ratio=t / base)
    if not args.previous_bin:
        table.add(group, "release %s: %s" % (args.previous_name, args.previous_missing), where)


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
        for count in args.sizes.alloc_counts:
            note("Allocations: kelvo under gdb, %d archives ..." % count)
            counts[count] = heap_allocations(board, count)
    finally:
        board.remove()
    low, high = args.sizes.alloc_counts
    for count in (low, high):
        total, in_loop = counts[count]
        table.add(group,
                  "kelvo 1, %d archives: %d in all, %d in the loop" % (count, total, in_loop),
                  runs=1)
    slope_all = (counts[high][0] - counts[low][0]) / (high - low)
    slope_loop = (counts[high][1] - counts[low][1]) / (high - low)
    table.add(group, "per archive: %.2f in all, %.2f in the loop" % (slope_all, slope_loop),
              target="none per archive in the loop", met=slope_loop == 0)


# The bridge under DOSBox --------------------------------------------------------------------

TARGET_ROUND_TRIP_MS = 5.0  # a request's round trip at most this much above the node run's own
TARGET_WAIT_CPU = 5.0  # DOSBox's CPU use while KELVO.COM waits, in per cent of one CPU
WAIT_SAMPLE_S = 3.0


class Inotify:
    """The kernel's inotify through libc, for timing what DOS does in the request folder."""

    CLOSE_WRITE, DELETE = 0x08, 0x200

    def __init__(self, folder):
        import ctypes
        import ctypes.util
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(0)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(folder), self.CLOSE_WRITE | self.DELETE) < 0:
            raise Failed("inotify: %s" % os.strerror(ctypes.get_errno()))

    def events(self, until_s):
        """(monotonic s, mask, name) of each event until until_s."""
        import select
        import struct
        while True:
            left = until_s - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return
            data = os.read(self.fd, 65536)
            now = time.monotonic()
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                yield now, mask, name

    def close(self):
        os.close(self.fd)


class Times(Samples):
    """Times alone: no memory figure to show."""

    @property
    def peak(self):
        return ""


def times_of(values):
    samples = Times()
    samples.times = list(values)
    return samples


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]


def bridge_board(args):
    import test_bridge  # noqa: E402 (the end-to-end suite's board with a request folder)
    os.environ["KELVO_BIN_DIR"] = args.bin
    b = test_bridge.ready_board()
    for i in range(args.sizes.bridge_archives):
        b.make_small_zip("A%d.ZIP" % i, comment=b"old comment")
    shutil.copy(os.path.join(args.bin, "KELVO.COM"), b.host("C:\\KELVO\\KELVO.COM"))
    return b, test_bridge


def bridge_round_trips(args, cycles):
    """(round trips, node runs) in ms of the requests of one DOSBox run: a round trip from
    the request's close (when the host sees it) to DOS's delete of the answer it has shown."""
    import test_dosbox  # noqa: E402
    b, test_bridge = bridge_board(args)
    service = None
    watch = None
    try:
        service = test_bridge.Service(b).start()
        watch = Inotify(service.folder)
        count = args.sizes.bridge_requests
        # DOSBox's shell has no FOR: one line per request.
        batch = ["SET KELVOREQ=C:\\KELVO\\BRIDGE"] + ["C:\\KELVO\\KELVO.COM 3 > NUL"] * count
        dosbox = test_dosbox.start_dosbox(b, batch, cycles)
        closed, trips = None, []
        for now, mask, name in watch.events(time.monotonic() + test_dosbox.DOSBOX_TIMEOUT_S):
            if name == b"3.REQ" and mask & Inotify.CLOSE_WRITE:
                closed = now
            elif name == b"3.ANS" and mask & Inotify.DELETE and closed is not None:
                trips.append((now - closed) * 1000)
                closed = None
            if len(trips) == count:
                break
        dosbox.wait(timeout=test_dosbox.DOSBOX_TIMEOUT_S)
        service.stop()
        runs = [float(m.group(1)) for m in
                (re.search(rb"exit code 0 after ([0-9.]+) ms", line) for line in service.lines)
                if m]
        if len(trips) != count or len(runs) != count:
            raise Failed("bridge, cycles=%s: %d round trips and %d runs seen of %d; the service"
                         " logged %r" % (cycles, len(trips), len(runs), count, service.lines[-5:]))
        comment = e2e_board.zip_comment(os.path.join(b.work_dir(), "A0.ZIP"))
        if comment != test_bridge.PLAIN_TEMPLATE:
            raise Failed("bridge: the archives were not stamped")
        return trips, runs
    finally:
        if watch:
            watch.close()
        if service and service.process.poll() is None:
            service.stop()
        b.cleanup()


def cpu_seconds(pid):
    """User and system CPU time of the whole process, every thread, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bridge_wait_cpu(args, cycles):
    """DOSBox's CPU use in per cent of one CPU while KELVO.COM waits for an answer that does
    not come (no service), sampled after the request has appeared."""
    import test_dosbox  # noqa: E402
    b, _ = bridge_board(args)
    try:
        wait_s = int(WAIT_SAMPLE_S) + 3
        dosbox = test_dosbox.start_dosbox(
            b, ["SET KELVOREQ=C:\\KELVO\\BRIDGE", "SET KELVOWAIT=%d" % wait_s,
                "C:\\KELVO\\KELVO.COM 3 > NUL"], cycles)
        request = os.path.join(b.host("C:\\KELVO\\BRIDGE"), "3.REQ")
        deadline = time.monotonic() + test_dosbox.DOSBOX_TIMEOUT_S
        while not os.path.exists(request) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.5)  # past the program's start
        cpu0, wall0 = cpu_seconds(dosbox.pid), time.monotonic()
        time.sleep(WAIT_SAMPLE_S)
        cpu1, wall1 = cpu_seconds(dosbox.pid), time.monotonic()
        dosbox.wait(timeout=test_dosbox.DOSBOX_TIMEOUT_S)
        if os.path.exists(request):
            raise Failed("bridge: KELVO.COM did not take its request back at the time limit")
        return 100.0 * (cpu1 - cpu0) / (wall1 - wall0)
    finally:
        b.cleanup()


def group_bridge(table, args, work):
    group = "Bridge, DOSBox"
    if not shutil.which("dosbox"):
        table.add(group, "skipped: dosbox is not installed")
        return
    for cycles in ("auto", "max"):
        note("Bridge: %d requests from DOSBox, cycles=%s ..."
             % (args.sizes.bridge_requests, cycles))
        trips, runs = bridge_round_trips(args, cycles)
        # Request by request: a round trip less its own node run.
        above = statistics.median(t - r for t, r in zip(trips, runs))
        table.add(group, "round trip per request, cycles=%s: p90 %s ms" % (cycles,
                                                                           figure(p90(trips))),
                  "", times_of(trips), ratio=statistics.median(trips) / statistics.median(runs),
                  target="median <= node run + %.0f ms (is +%s)" % (TARGET_ROUND_TRIP_MS,
                                                                    figure(above)),
                  met=above <= TARGET_ROUND_TRIP_MS)
        table.add(group, "  the node run's own time (kelvo-node 3, %d archives): p90 %s ms"
                  % (args.sizes.bridge_archives + 1, figure(p90(runs))), "", times_of(runs))
    for cycles in ("auto", "max"):
        note("Bridge: DOSBox's CPU use while KELVO.COM waits, cycles=%s ..." % cycles)
        samples = [bridge_wait_cpu(args, cycles) for _ in range(args.slow_repeats)]
        percent = statistics.median(samples)
        table.add(group, "DOSBox's CPU while KELVO.COM waits, cycles=%s: %.1f %% of a CPU"
                  " (median of %s, %.0f s each)"
                  % (cycles, percent, "/".join("%.1f" % p for p in samples), WAIT_SAMPLE_S),
                  runs=len(samples), target="<= %.0f %%" % TARGET_WAIT_CPU,
                  met=percent <= TARGET_WAIT_CPU)


def machine():
    cpu = "unknown CPU"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True,
                                   env=dict(HOST_ENV)).stdout.splitlines():
            if line.startswith("Model name:"):
                cpu = line.split(":", 1)[1].strip()
            if line.startswith("Hypervisor vendor:"):
                cpu += " (%s guest)" % line.split(":", 1)[1].strip()
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB
    return "%s, %d CPUs, %.0f GiB, Linux %s" % (cpu, os.cpu_count() or 0, memory,
                                                platform.release())


def group_wrapper(table, args, work):
    """kelvo-node 1 against the same KELVO run started directly in the same environment,
    paired round by round on one board of a few small archives."""
    group = "Wrapper"
    where = "disk"
    board = Board(os.path.join(work, "wrapper"), args.bin)
    try:
        board.make_archives(args.sizes.wrapper_archives, 256)
        banner_dos = "C:\\TEMP\\KELVO\\1"
        os.makedirs(board.path("TEMP", "KELVO", "1"), mode=0o700)
        settings = os.path.join(board.folder, "board.env")
        with open(settings, "w") as f:
            f.write("".join("%s=%s\n" % item for item in sorted(board.env.items())))
        os.chmod(settings, 0o644)
        node_env = dict(HOST_ENV, KELVO_BOARD_ENV=settings, HOME="/")
        wrapper = os.path.join(args.bin, "kelvo-node")
        board.run({"KELVOTMP": banner_dos})  # the first comments, untimed

        def node(r):
            board.next_templates()
            return run_process([wrapper, "1"], node_env, cwd=board.drive_c)

        s = rounds(args.repeats * 3, [
            ("kelvo", lambda r: board.run({"KELVOTMP": banner_dos})),
            ("node", node),
        ])
        board.check_banners()
        added = s["node"].median - s["kelvo"].median
        count = len(board.names)
        table.add(group, "kelvo 1, %d archives, KELVOTMP set" % count, where, s["kelvo"],
                  s["kelvo"].median / count, ratio=1.0)
        table.add(group, "kelvo-node 1, the same run through the wrapper", where, s["node"],
                  s["node"].median / count, ratio=s["node"].median / s["kelvo"].median,
                  target="<= kelvo 1 + %.0f ms (is %+.2f ms)" % (TARGET_WRAPPER_MS, added),
                  met=added <= TARGET_WRAPPER_MS)
    finally:
        board.remove()


GROUPS = ("big", "node", "flush", "names", "growth", "case", "alloc", "bridge", "wrapper")
FILE_SYSTEMS = ("disk", "journal", "tmpfs")


def main():
    global MEASURE
    parser = argparse.ArgumentParser(
        description="KELVO against the floor and its peers, as one table.")
    parser.add_argument("--bin", required=True,
                        help="folder of kelvo, kelvo-command, kelvo-zipcomment")
    parser.add_argument("--tools", required=True, help="folder of measure, spawn_floor, trivial")
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: small sizes and two rounds (the figures mean little)")
    parser.add_argument("--repeats", type=int,
                        help="rounds of each quick case (default 7, quick 2)")
    parser.add_argument("--slow-repeats", type=int,
                        help="rounds of the cases that copy archives or read long lists (default 3,"
                        " quick 1)")
    parser.add_argument("--name-repeats", type=int,
                        help="rounds of the long-name runs (default 2, quick 1)")
    parser.add_argument("--only", default=",".join(GROUPS),
                        help="groups to run, of %s" % ",".join(GROUPS))
    parser.add_argument("--fs", default=",".join(FILE_SYSTEMS),
                        help="where the node runs, of %s: the work folder's file system, a"
                        " journaled ext4 image mounted through a loop device, memory"
                        % ",".join(FILE_SYSTEMS))
    parser.add_argument("--previous-bin",
                        help="folder of the previous release's programs, built beside this tree")
    parser.add_argument("--previous-name", default="v1.1.0",
                        help="the previous release's tag, as the rows name it")
    parser.add_argument("--previous-missing", default="not built",
                        help="why there is no previous release to run, for its rows")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.tools = os.path.abspath(args.tools)
    args.sizes = Sizes(args.quick)
    args.repeats = args.repeats or (2 if args.quick else 7)
    args.slow_repeats = args.slow_repeats or (1 if args.quick else 3)
    args.name_repeats = args.name_repeats or (1 if args.quick else 2)
    MEASURE = os.path.join(args.tools, "measure")
    only = set(args.only.split(","))
    wanted_fs = set(args.fs.split(","))
    for unknown in (only - set(GROUPS)) | (wanted_fs - set(FILE_SYSTEMS)):
        parser.error("unknown group or file system: %s" % unknown)

    keep = bool(os.environ.get("KELVO_BENCH_KEEP"))
    fixed = os.environ.get("KELVO_BENCH_DIR") or ("/tmp/kelvo-bench" if keep else "")
    if fixed:
        work = os.path.abspath(fixed)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="kelvo-bench-")
    scratch = tempfile.mkdtemp(prefix="run-", dir=work)
    table = Table()
    started = time.time()
    load = os.getloadavg()[0]
    places = ["disk: " + describe_fs(work)]
    image = None
    try:
        comments = make_comments(scratch)
        if "big" in only:
            group_big_archive(table, args, work, comments)
        if "flush" in only:
            group_flushes(table, args, work)
        if "node" in only:
            file_systems = []
            if "disk" in wanted_fs:
                file_systems.append(("disk", scratch))
            if "journal" in wanted_fs:
                note("Making a journaled ext4 image of %d MiB ..." % (args.sizes.ext4_image // MIB))
                image = Ext4Image(work, args.sizes.ext4_image)
                if image.mounted:
                    places.append("journal: " + describe_fs(image.point))
                    file_systems.append(("journal", image.point))
                else:
                    places.append("journal: no ext4 image could be mounted here (%s); the node"
                                  " runs on the other file systems only" % image.why_not)
            if "tmpfs" in wanted_fs and os.path.isdir(TMPFS):
                places.append("tmpfs: " + describe_fs(TMPFS))
                file_systems.append(("tmpfs", TMPFS))
            group_node(table, args, work, file_systems)
        if "names" in only:
            if "tmpfs" not in " ".join(places):
                places.append("tmpfs: " + describe_fs(TMPFS))
            group_names(table, args)
        if "growth" in only:
            group_growth(table, args, work)
        if "case" in only:
            group_case(table, args, work)
        if "alloc" in only:
            group_allocations(table, args, work)
        if "bridge" in only:
            group_bridge(table, args, work)
        if "wrapper" in only:
            group_wrapper(table, args, work)
    finally:
        if image:
            image.remove()
        shutil.rmtree(scratch, ignore_errors=True)
        if not fixed:
            shutil.rmtree(work, ignore_errors=True)
    note("Done in %.0f s." % (time.time() - started))
    print("KELVO benchmarks, %s UTC%s; %s; load %.1f at the start, %.1f at the end; warm page"
          " cache, sync(2) before each timed run; best and median of the rounds."
          % (time.strftime("%Y-%m-%d %H:%M", time.gmtime(started)),
             ", quick run" if args.quick else "",
             machine(), load, os.getloadavg()[0]))
    for place in places:
        print("  " + place)
    print()
    print(table.render())


if __name__ == "__main__":
    try:
        main()
    except Failed as error:
        note("bench: %s" % error)
        sys.exit(1)
