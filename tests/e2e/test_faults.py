"""Faults a board meets: a full disk under the log or under the banner file, and the
archiver killed, or failing, at every step of a comment write. What must hold each time is
what the board keeps: its log, its archives' entries and comments."""

import ctypes
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

import board
from board import BANNER_DOS, COLOUR_START, OLD_COMMENT, OLD_MTIME_S, crlf_lines

PLAIN_TEMPLATE = b"Uploaded to The Test Board\r\n  Call us at 555-0100\r\n"
DESC_TEMPLATE = b"The Test Board\r\n#DESCRIPTION#\r\n"
# A style-0 line's text ahead of the message: mark, date and time, tag.
LINE_HEAD_SIZE = len(b"> 03-Aug 14:05:09 KLV0 ")
FULL_DISK_STOP = b"Runtime error 101 at LogWrite.\n"

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
CLONE_NEWNS = 0x00020000


def private_mounts():
    """Puts this process, and every child it starts, in a mount namespace of its own, so
    that a tmpfs mounted by a test is seen by no one else and goes away with the process
    even when it is killed. Returns why small disks cannot be had here, or None."""
    if os.geteuid() != 0:
        return "mounting a small tmpfs needs root"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "no private mount namespace: %s" % os.strerror(ctypes.get_errno())
    # Mounts below a shared mount would still reach the machine's own namespace.
    made = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, timeout=30)
    if made.returncode != 0:
        return "mount --make-rprivate / refused: %s" % made.stderr.decode(errors="replace")
    probe = tempfile.mkdtemp(prefix="kelvo-e2e-mount-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % PAGE_SIZE, "tmpfs",
                                  probe], capture_output=True, timeout=30)
        if mounted.returncode != 0:
            return "mounting a tmpfs refused: %s" % mounted.stderr.decode(errors="replace")
        subprocess.run(["umount", probe], check=True, timeout=30)
    finally:
        os.rmdir(probe)
    return None


NO_SMALL_DISK = None


def setUpModule():
    global NO_SMALL_DISK
    NO_SMALL_DISK = private_mounts()


def mount_small_disk(test, folder, pages):
    """A tmpfs of so many pages on the (empty) folder, unmounted when the test ends."""
    if NO_SMALL_DISK:
        test.skipTest(NO_SMALL_DISK)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % (pages * PAGE_SIZE),
                    "tmpfs", folder], check=True, timeout=30)
    # Registered after the board's own clean-up, so it runs first: the tree then comes off.
    test.addCleanup(subprocess.run, ["umount", "-l", folder], check=True, timeout=30)


def fill_disk(folder, leave_bytes=0):
    """Takes every free block of the file system that holds the folder but for about
    leave_bytes (whole pages), with a file of its own there. Returns its path."""
    info = os.statvfs(folder)
    size = info.f_bavail * info.f_frsize - leave_bytes
    path = os.path.join(folder, "FILLER")
    with open(path, "wb") as f:
        f.write(b"\xf6" * size)
    return path


def free_bytes(folder):
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


def earlier_log(size):
    """Lines another program logged before, CR LF each, exactly size bytes long."""
    lines = []
    left = size
    while left > 0:
        line = b"+ 01-Jan 00:00:00 RA   Node 3 event %d " % len(lines)
        room = left - 2
        if room < len(line) + 40:  # the last line takes up what is left
            line = (line + b"." * room)[:room]
        lines.append(line)
        left -= len(line) + 2
    data = crlf_lines(*lines)
    assert len(data) == size
    return data


def listed(folder, names):
    """The names in the host directory's own order, as the run will take them."""
    return [name for name in os.listdir(folder) if name in names]


class Check(board.Check):
    def setUp(self):
        if NO_SMALL_DISK:
            self.skipTest(NO_SMALL_DISK)

    def new_board(self, **config):
        return super().new_board(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE, **config)

    def make_archives(self, b, names):
        """Archives with the old comment and date; returns each one's entries."""
        contents = {}
        for name in names:
            path = b.make_zip(name, comment=OLD_COMMENT, mtime_s=OLD_MTIME_S)
            contents[name] = board.zip_contents(path)
        return contents


class FullLogDisk(Check):
    """The log's file system is full: the run stops at the line that does not fit, and the
    log keeps what it had, with whole lines only."""

    NAMES = ["A1.ZIP", "A2.ZIP", "A3.ZIP", "A4.ZIP"]
    # All names are as long, so every line is.
    LINE_SIZE = LINE_HEAD_SIZE + len(b'Rebanning file "C:\\CD\\3\\A1.ZIP"') + 2

    def run_on_full_log(self, earlier_size):
        b = self.new_board(log_path="C:\\LOGS\\RA*N.LOG")
        logs = b.host("C:\\LOGS")
        os.mkdir(logs)
        mount_small_disk(self, logs, 4)
        earlier = earlier_log(earlier_size)
        with open(os.path.join(logs, "RA3.LOG"), "wb") as f:
            f.write(earlier)
        fill_disk(logs)
        self.assertEqual(free_bytes(logs), 0)
        contents = self.make_archives(b, self.NAMES)
        order = listed(b.work_dir(), self.NAMES)
        result = b.run()
        with open(os.path.join(logs, "RA3.LOG"), "rb") as f:
            log = f.read()
        return b, earlier, contents, order, result, log

    def test_run_stops_at_the_line_that_does_not_fit(self):
        # (bytes of earlier lines, lines of ours that still fit)
        cases = [
            (2 * PAGE_SIZE, 0),  # the last block full to its end
            (2 * PAGE_SIZE - 20, 0),  # room for part of a line
            (PAGE_SIZE - 2 * self.LINE_SIZE - 20, 2),  # two lines, then part of one
            (PAGE_SIZE - 2 * self.LINE_SIZE, 2),  # two lines fill the block exactly
        ]
        for earlier_size, fitting in cases:
            with self.subTest(earlier_size=earlier_size, fitting=fitting):
                b, earlier, contents, order, result, log = self.run_on_full_log(earlier_size)
                self.assertEqual(result.exit_code, 101, result)
                self.assertEqual(result.stdout, FULL_DISK_STOP, result)
                # The archive whose line failed was shown, none after it.
                shown = order[: fitting + 1]
                self.assertEqual(
                    result.console,
                    COLOUR_START + b"".join(b"KELVO : %s\r\n" % n.encode() for n in shown),
                )
                # Nothing of the earlier log is lost, and no line of ours is torn.
                self.assertEqual(log[: len(earlier)], earlier)
                self.assert_log_paths(
                    log[len(earlier) :], [b"C:\\CD\\3\\" + n.encode() for n in order[:fitting]]
                )
                for name in order:
                    path = os.path.join(b.work_dir(), name)
                    if name in order[:fitting]:
                        self.assert_bannered(path, PLAIN_TEMPLATE, contents[name])
                    else:
                        self.assert_untouched(path, contents[name])
                self.assertFalse(b.exists(BANNER_DOS))


class FullBannerDisk(Check):
    """The banner file's folder is full: an archive whose banner cannot be written whole
    keeps its comment, and the run goes on."""

    def temp_on_small_disk(self, b, pages):
        temp = b.host("C:\\TEMP")
        mount_small_disk(self, temp, pages)
        return temp

    def check_run(self, b, result, order):
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.stdout, b"", result)
        self.assertEqual(
            result.console,
            COLOUR_START + b"".join(b"KELVO : %s\r\n" % n.encode() for n in order),
        )
        self.assertFalse(b.exists(BANNER_DOS))

    def test_banner_larger_than_the_space_left(self):
        b = self.new_board()
        temp = self.temp_on_small_disk(b, 3)
        names = ["B1.ZIP", "B2.ZIP", "B3.ZIP", "B4.ZIP"]
        contents = self.make_archives(b, names)
        order = listed(b.work_dir(), names)
        # Every other archive, the first included, has a description that makes its banner
        # larger than the one page left; the others get the small plain banner.
        large = order[0::2]
        rows = [b"  " + b"%02d " % i + b"x" * 70 for i in range(60)]
        tables = PAGE_SIZE // (len(rows) * 80) + 1
        b.write_templates(desc=b"The Test Board\r\n" + b"#DESCRIPTION#\r\n" * tables)
        b.write_desc_list(b"".join(crlf_lines(n.encode() + b"   Large", *rows) for n in large))
        fill_disk(temp, leave_bytes=PAGE_SIZE)
        self.assertEqual(free_bytes(temp), PAGE_SIZE)
        result = b.run()
        self.check_run(b, result, order)
        with open(b.log_host(), "rb") as f:
            self.assert_log_paths(f.read(), [b"C:\\CD\\3\\" + n.encode() for n in order])
        for name in order:
            path = os.path.join(b.work_dir(), name)
            if name in large:
                self.assert_untouched(path, contents[name])
            else:
                self.assert_bannered(path, PLAIN_TEMPLATE, contents[name])
        # What the cut banners took is free again.
        self.assertEqual(free_bytes(temp), PAGE_SIZE)

    def test_full_folder_then_freed(self):
        b = self.new_board()
        temp = self.temp_on_small_disk(b, 2)
        names = ["C1.ZIP", "C2.ZIP", "C3.ZIP"]
        contents = self.make_archives(b, names)
        order = listed(b.work_dir(), names)
        filler = fill_disk(temp)
        self.assertEqual(free_bytes(temp), 0)
        # The banner file is created, and its lines fail only when they are written out.
        result = b.run()
        self.check_run(b, result, order)
        for name in order:
            self.assert_untouched(os.path.join(b.work_dir(), name), contents[name])
        os.remove(filler)
        again = b.run()
        self.check_run(b, again, order)
        for name in order:
            path = os.path.join(b.work_dir(), name)
            self.assert_bannered(path, PLAIN_TEMPLATE, contents[name])
        with open(b.log_host(), "rb") as f:
            self.assert_log_paths(f.read(), [b"C:\\CD\\3\\" + n.encode() for n in order * 2])


# The calls by which a program can change a file on disk.
CHANGING_CALLS = (
    "write,pwrite64,pwritev,pwritev2,ftruncate,truncate,fdatasync,fsync,utimensat,"
    "rename,renameat,renameat2,unlink,unlinkat"
)
# The failure each kind of call is made to meet.
INJECTED_ERRORS = {"pwrite64": "ENOSPC", "write": "ENOSPC", "ftruncate": "EIO", "fdatasync": "EIO"}
CALL_LINE = re.compile(r"^\d+ +([a-z0-9_]+)\(", re.M)


def strace_refused():
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], capture_output=True,
                           timeout=30)
    if probe.returncode != 0:
        return "strace cannot trace here: %s" % probe.stderr.decode(errors="replace").strip()
    return None


class ArchiverStopped(unittest.TestCase):
    """The real archiver under strace: killed as it enters each call that changes the
    archive, every entry stays readable; made to fail at each such call, it leaves the
    archive byte for byte as it was."""

    # (old comment, new comment)
    CASES = [
        (b"A long old comment\r\n" * 8, b"NEW\r\n"),
        (b"", b"A first comment\r\n"),
        (b"old\r\n", b"A much longer new comment line\r\n" * 100),
    ]

    def setUp(self):
        reason = strace_refused()
        if reason:
            self.skipTest(reason)
        self.program = os.path.join(board.bin_dir(), "kelvo-zipcomment")
        self.folder = tempfile.mkdtemp(prefix="kelvo-e2e-strace-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.banner = os.path.join(self.folder, "banner")
        self.archive = os.path.join(self.folder, "T.ZIP")
        # The sanitizer's leak check does not work under a tracer.
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
        self.env = dict(os.environ, DOSDRIVE_C=self.folder, ASAN_OPTIONS=asan)

    def make_original(self, old, after=b""):
        source = os.path.join(self.folder, "src")
        os.mkdir(source)
        members = {"readme.txt": b"Read me first.\n" * 40, "data.bin": bytes(range(256)) * 64}
        for name, data in members.items():
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        original = os.path.join(self.folder, "original.zip")
        subprocess.run(["zip", "-q", "-X", original, "--"] + sorted(members), cwd=source,
                       check=True, timeout=30)
        shutil.rmtree(source)
        board.set_zip_comment(original, old)
        with open(original, "ab") as f:
            f.write(after)
        os.utime(original, (OLD_MTIME_S, OLD_MTIME_S))
        return original

    def fresh_copy(self, original):
        shutil.copy2(original, self.archive)

    def archiver(self, strace_options=(), file_size_limit=None):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        with open(self.banner, "rb") as stdin:
            command = [self.program, "-Z", "-k", "C:\\T.ZIP"]
            if strace_options:
                command = ["strace", "-f", "-qq"] + list(strace_options) + command
            return subprocess.run(command, stdin=stdin, capture_output=True, env=self.env,
                                  timeout=60, preexec_fn=limit if file_size_limit else None)

    def inject(self, what, file_size_limit=None):
        """The archiver run with strace making one of its calls fail or kill it."""
        return self.archiver(["-o", os.devnull, "-e", "inject=" + what], file_size_limit)

    def changing_calls(self, original):
        """Each call of a clean run that may change a file, as (name, its count so far)."""
        self.fresh_copy(original)
        trace = os.path.join(self.folder, "trace")
        done = self.archiver(["-o", trace, "-e", "trace=" + CHANGING_CALLS])
        self.assertEqual(done.returncode, 0, done)
        with open(trace) as f:
            names = CALL_LINE.findall(f.read())
        seen = {}
        calls = []
        for name in names:
            seen[name] = seen.get(name, 0) + 1
            calls.append((name, seen[name]))
        with open(self.archive, "rb") as f:
            return calls, f.read()

    def read(self):
        with open(self.archive, "rb") as f:
            return f.read()

    def kill_at_each_step(self, check):
        """Kills the archiver as it enters each changing call of a clean run, for every
        case, and hands what is left to check(old, new, contents, finished)."""
        for old, new in self.CASES:
            with self.subTest(old=len(old), new=len(new)):
                with open(self.banner, "wb") as f:
                    f.write(new)
                original = self.make_original(old)
                contents = board.zip_contents(original)
                calls, finished = self.changing_calls(original)
                # The comment, the length field and the cut at least.
                self.assertGreaterEqual(len(calls), 3, calls)
                for name, count in calls:
                    with self.subTest(killed_at="%s #%d" % (name, count)):
                        self.fresh_copy(original)
                        killed = self.inject("%s:signal=SIGKILL:when=%d" % (name, count))
                        self.assertIn(killed.returncode, (-9, 128 + 9), killed)
                        check(old, new, contents, finished)
                os.remove(original)

    def test_killed_at_each_step_every_entry_stays_readable(self):
        def check(old, new, contents, finished):
            self.assertTrue(board.unzip_test(self.archive))
            self.assertEqual(board.zip_contents(self.archive), contents)
            # A shorter comment: its bytes over the old one while the old length still
            # stands. A longer one: the old comment counted together with the zeros that
            # make room for the new one.
            halfway = (new + bytes(max(0, len(old) - len(new))))[: len(old)]
            room = old + bytes(max(0, len(new) - len(old)))
            self.assertIn(board.zip_comment(self.archive), (old, halfway, room, new))

        self.kill_at_each_step(check)

    # However it was stopped, the archiver finishes the job when it is run again.
    def test_killed_at_each_step_a_second_run_finishes_the_job(self):
        def check(old, new, contents, finished):
            mtime_s = os.stat(self.archive).st_mtime
            again = self.archiver()
            self.assertEqual(again.returncode, 0, again)
            # What a run never stopped leaves, but for padding that a stop before the cut
            # left behind a comment that is already the new one.
            data = self.read()
            self.assertEqual(data[: len(finished)], finished)
            self.assertEqual(data[len(finished) :].strip(b"\x00"), b"")
            self.assertEqual(board.unzip_comment(self.archive), board.unzip_view(new))
            self.assertEqual(board.zip_contents(self.archive), contents)
            # Its date is the one the stopped run left.
            self.assertEqual(os.stat(self.archive).st_mtime, mtime_s)

        self.kill_at_each_step(check)

    def test_failing_at_each_step_changes_nothing(self):
        for old, new in self.CASES:
            with self.subTest(old=len(old), new=len(new)):
                with open(self.banner, "wb") as f:
                    f.write(new)
                original = self.make_original(old)
                with open(original, "rb") as f:
                    before = f.read()
                calls, _ = self.changing_calls(original)
                failing = [(name, count) for name, count in calls if name in INJECTED_ERRORS]
                self.assertGreaterEqual(len(failing), 3, calls)
                for name, count in failing:
                    error = INJECTED_ERRORS[name]
                    with self.subTest(failing="%s #%d with %s" % (name, count, error)):
                        self.fresh_copy(original)
                        failed = self.inject("%s:error=%s:when=%d" % (name, error, count))
                        self.assertEqual(failed.returncode, 1, failed)
                        self.assertEqual(failed.stderr.count(b"\n"), 1, failed)
                        self.assertIn(b"write failed", failed.stderr)
                        self.assertEqual(self.read(), before)
                        self.assertEqual(os.stat(self.archive).st_mtime, OLD_MTIME_S)
                os.remove(original)


    # Data after the old comment, which moves with a comment of another length.
    TRAILER = b"trailer of another program \x1a\x00\xff\r\n" * 40
    MOVE_CASES = [
        (b"old\r\n", b"A much longer new comment line\r\n" * 100, TRAILER),
        (b"A long old comment\r\n" * 80, b"NEW\r\n", TRAILER),
    ]

    def test_a_caught_stop_at_each_step_leaves_the_old_archive_or_the_new(self):
        # SIGTERM (the bridge's stop), SIGHUP (a closed terminal), SIGINT (Ctrl-C) as the
        # archiver enters each call that changes the archive: it ends killed by that signal,
        # right after the write, and the archive is the old one or the new one, byte for byte,
        # with its date.
        cases = [(old, new, b"") for old, new in self.CASES] + self.MOVE_CASES
        for old, new, after in cases:
            with self.subTest(old=len(old), new=len(new), after=len(after)):
                with open(self.banner, "wb") as f:
                    f.write(new)
                original = self.make_original(old, after)
                with open(original, "rb") as f:
                    before = f.read()
                calls, finished = self.changing_calls(original)
                signals = ("SIGTERM", "SIGHUP", "SIGINT") if after else ("SIGTERM",)
                for name, count in calls:
                    for signal_name in signals:
                        with self.subTest(stopped_at="%s #%d" % (name, count), by=signal_name):
                            self.fresh_copy(original)
                            stopped = self.inject("%s:signal=%s:when=%d" %
                                                  (name, signal_name, count))
                            number = getattr(signal, signal_name)
                            self.assertEqual(stopped.returncode, -number, stopped)
                            self.assertIn(self.read(), (before, finished))
                            self.assertEqual(os.stat(self.archive).st_mtime, OLD_MTIME_S)
                os.remove(original)

    def test_killed_inside_a_write_a_second_run_finishes_the_job(self):
        # A file size limit cuts a write that extends the archive at any byte; a kill as the
        # archiver goes on to write the rest leaves that prefix. Every prefix of the move's
        # first write, and of a longer comment's, is read with every entry and finished.
        cases = self.MOVE_CASES[:1] + [(b"old\r\n", b"A first long comment line\r\n" * 60, b"")]
        for old, new, after in cases:
            with self.subTest(old=len(old), new=len(new), after=len(after)):
                with open(self.banner, "wb") as f:
                    f.write(new)
                original = self.make_original(old, after)
                contents = board.zip_contents(original)
                with open(original, "rb") as f:
                    size = len(f.read())
                trace = os.path.join(self.folder, "trace")
                self.fresh_copy(original)
                done = self.archiver(["-o", trace, "-e", "trace=pwrite64"])
                self.assertEqual(done.returncode, 0, done)
                with open(self.archive, "rb") as f:
                    finished = f.read()
                with open(trace) as f:
                    writes = re.findall(r"pwrite64\(\d+, .*, (\d+), (\d+)\) = ", f.read())
                # The first write that extends the file, and the bytes of it that may land.
                number, (length, offset) = next(
                    (n, (int(a), int(b))) for n, (a, b) in enumerate(writes, 1)
                    if int(a) + int(b) > size)
                start = max(offset, size)
                limits = range(start + 1, offset + length) if length < 200 else \
                    sorted({start + 1, start + 2, start + 511, start + 512, offset + length - 1})
                for limit in limits:
                    with self.subTest(cut_at=limit - offset):
                        self.fresh_copy(original)
                        killed = self.inject("pwrite64:signal=SIGKILL:when=%d" % (number + 1),
                                             file_size_limit=limit)
                        self.assertEqual(killed.returncode, -9, killed)
                        self.assertEqual(os.path.getsize(self.archive), limit)
                        self.assertTrue(board.unzip_test(self.archive))
                        self.assertEqual(board.zip_contents(self.archive), contents)
                        again = self.archiver()
                        self.assertEqual(again.returncode, 0, again)
                        self.assertEqual(self.read(), finished)
                os.remove(original)

if __name__ == "__main__":
    unittest.main()
