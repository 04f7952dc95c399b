"""A DOS board tree in a temporary folder, and KELVO run in it as a sysop would run it.

Drive C: is <tmp>/c. The built programs are copied into C:\\KELVO (from KELVO_BIN_DIR, which
ctest sets), CONFIG.RA is written field by field, and KELVO is started under a pseudo-terminal
of its own with standard output and standard error on separate pipes, so that a test sees what
went to the console apart from what went to standard output.
"""

import ast
import atexit
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

BANNER_LINE = (
    b" KELVO V1.00 for RA 2.02 - written Wed, Aug 03 '94 by the KELVO for Linux team "
)
CONFIG_ERROR = b"ERROR : Environment variable RA not found !!!"

CONFIG_SIZE = 6331
LOG_PATH_OFFSET = 1410
LOG_STYLE_OFFSET = 1547
DESC_DIR_OFFSET = 3089
WORK_ROOT_OFFSET = 3152

# Bright white on blue, and the terminal's own colours back.
SGR_BANNER = b"\x1b[0;97;44m"
SGR_RESET = b"\x1b[0m"
SGR_REVERSE = b"\x1b[0;7m"
CLEAR_SCREEN = b"\x1b[2J"

# The description table's header and rule, as the banner file holds them.
TABLE_HEADER = b" Filename     Description"
TABLE_RULE = b" " + b"\xc4" * 12 + b" " + b"\xc4" * 65

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

PROGRAMS = {"kelvo": "KELVO", "kelvo-command": "COMMAND.COM", "kelvo-zipcomment": "PKZIP.EXE"}

# Sanitizer settings and the time zone come from the caller's environment.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ")

RUN_TIMEOUT_S = 60

# What a run shows first on a colour terminal: an empty line, the banner line, its end.
COLOUR_START = b"\r\n" + SGR_BANNER + BANNER_LINE + SGR_RESET + b"\r\n"

# The banner file of a board whose TEMP is C:\\TEMP, and the console's bell.
BANNER_DOS = "C:\\TEMP\\BANNER$$.TMP"
BELL = b"\x07"

# An archive's comment and date before the run.
OLD_COMMENT = b"An old comment\r\nfrom somewhere else\r\n"
OLD_MTIME_S = 1_000_000_000

# The run's log line for an archive in style 0 and in style 1: the stamp, then the path.
LOG_LINE_0 = re.compile(rb'> (\d\d-[A-Z][a-z]{2} \d\d:\d\d:\d\d) KLV0 Rebanning file "(.*)"')
LOG_LINE_1 = re.compile(rb'> (\d\d:\d\d:\d\d)  Rebanning file "(.*)"')
# The line after an archive's that the run did not stamp: the stamp, the path, the reason.
NOT_STAMPED_0 = re.compile(rb'! (\d\d-[A-Z][a-z]{2} \d\d:\d\d:\d\d) KLV0 Not stamped "(.*)": (.*)')
NOT_STAMPED_1 = re.compile(rb'! (\d\d:\d\d:\d\d)  Not stamped "(.*)": (.*)')


OTHER_UID = 65534  # another local user: nobody
_other_user = {}


def as_other_user_argv(argv):
    """argv run as OTHER_UID, with no groups."""
    return ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
            "--"] + list(argv)


def other_user_unable():
    """Why another user cannot start programs and use the temporary folder here, or None.
    Where the root folder is private to root (a chroot made in a 0700 folder), nobody may
    start even Python; the tests that need a second user are skipped there, saying why."""
    if "why" not in _other_user:
        why = None
        if shutil.which("setpriv") is None:
            why = "setpriv is needed to run as another user"
        else:
            probe = subprocess.run(
                as_other_user_argv([sys.executable, "-c",
                                    "import os, sys, tempfile; "
                                    "sys.exit(0 if os.access(tempfile.gettempdir(), os.W_OK | "
                                    "os.X_OK) else 1)"]),
                capture_output=True, timeout=60)
            if probe.returncode != 0:
                why = ("uid %d cannot start programs or write %s here: %s"
                       % (OTHER_UID, tempfile.gettempdir(),
                          probe.stderr.decode(errors="replace").strip() or probe.returncode))
        _other_user["why"] = why
    return _other_user["why"]


def skip_unless_other_user(test):
    """Skips the test where no second user can run (see other_user_unable)."""
    why = other_user_unable()
    if why:
        test.skipTest(why)


def other_user_program(name):
    """The built program name at a path another user may start: the build's own, or a copy
    in a temporary folder of its own where the build lies in a folder private to root."""
    path = os.path.join(bin_dir(), name)
    probe = subprocess.run(as_other_user_argv(["/bin/sh", "-c", 'test -x "$0"', path]),
                           capture_output=True, timeout=60)
    if probe.returncode == 0:
        return path
    if "copies" not in _other_user:
        folder = tempfile.mkdtemp(prefix="kelvo-e2e-bin-")
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _other_user["copies"] = folder
    copy = os.path.join(_other_user["copies"], name)
    if not os.path.exists(copy):
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
    return copy


def bin_dir():
    """The folder of the built programs; a run without it must not pick up a stale build."""
    folder = os.environ.get("KELVO_BIN_DIR", "")
    if not folder:
        raise RuntimeError(
            "KELVO_BIN_DIR is not set: run through ctest, or set it to the build's bin/ folder"
        )
    missing = [p for p in PROGRAMS if not os.access(os.path.join(folder, p), os.X_OK)]
    if missing:
        raise RuntimeError("KELVO_BIN_DIR=%s lacks %s" % (folder, ", ".join(missing)))
    return folder


def config_ra(log_path=b"", log_style=0, desc_dir=b"", work_root=b""):
    """A CONFIG.RA of 6331 bytes holding the four fields KELVO reads, zeros elsewhere."""
    block = bytearray(CONFIG_SIZE)

    def put_text(offset, text):
        text = as_bytes(text)
        block[offset] = len(text)
        block[offset + 1 : offset + 1 + len(text)] = text

    put_text(LOG_PATH_OFFSET, log_path)
    block[LOG_STYLE_OFFSET] = log_style
    put_text(DESC_DIR_OFFSET, desc_dir)
    put_text(WORK_ROOT_OFFSET, work_root)
    return bytes(block)


def dos_environment(drive_c):
    """The DOS environment of a board whose drive C: is the host folder drive_c."""
    return {
        "DOSDRIVE_C": drive_c,
        "RA": "C:\\RA",
        "PATH": "C:\\KELVO",
        "COMSPEC": "C:\\KELVO\\COMMAND.COM",
        "TEMP": "C:\\TEMP",
        "TERM": "xterm",
    }


def as_bytes(text):
    return text if isinstance(text, bytes) else text.encode("latin-1")


def crlf_lines(*lines):
    """Lines as the banner file holds them: each followed by CR LF."""
    return b"".join(as_bytes(line) + b"\r\n" for line in lines)


def unzip_view(comment):
    """What `unzip -z` prints for a comment: it stops at a NUL, drops every CR and ends the
    text with a line feed."""
    shown = comment.split(b"\x00", 1)[0].replace(b"\r", b"")
    if shown and not shown.endswith(b"\n"):
        shown += b"\n"
    return shown


def unzip_comment(host_path):
    """The archive's comment as Info-ZIP unzip shows it, without unzip's own header line."""
    out = subprocess.run(
        ["unzip", "-z", host_path],
        capture_output=True,
        env=dict(os.environ, LC_ALL="C"),
        check=True,
        timeout=30,
    ).stdout
    header = b"Archive:  " + os.fsencode(host_path) + b"\n"
    if not out.startswith(header):
        raise AssertionError("unzip -z printed %r first" % out[: len(header) + 20])
    return out[len(header) :]


def unzip_test(host_path):
    """True when `unzip -t` finds every entry intact."""
    result = subprocess.run(["unzip", "-tqq", host_path], capture_output=True, timeout=30)
    return result.returncode == 0


def zip_comment(host_path):
    with zipfile.ZipFile(host_path) as archive:
        return archive.comment


def zip_contents(host_path):
    """Names, CRCs and data of every entry: what must survive a change of the comment."""
    with zipfile.ZipFile(host_path) as archive:
        return [(info.filename, info.CRC, archive.read(info)) for info in archive.infolist()]


def set_zip_comment(host_path, comment):
    with zipfile.ZipFile(host_path, "a") as archive:
        archive.comment = comment


def log_stamps(started_s, ended_s):
    """Every style-0 date-time text and style-1 time text that a line written between the
    two wall-clock times may carry (a second of slack either side)."""
    date_times, times = set(), set()
    for second in range(int(started_s) - 1, int(ended_s) + 2):
        t = time.localtime(second)
        clock = "%02d:%02d:%02d" % (t.tm_hour, t.tm_min, t.tm_sec)
        date_times.add(("%02d-%s %s" % (t.tm_mday, MONTHS[t.tm_mon - 1], clock)).encode())
        times.add(clock.encode())
    return date_times, times


def logged_paths(data):
    """The archive paths of the run's style-0 "Rebanning file" lines, in order."""
    return [LOG_LINE_0.fullmatch(line).group(2) for line in split_crlf(data)
            if not line.startswith(b"! ")]


def not_stamped_lines(data, style=0):
    """(path, reason) of each "Not stamped" line, in order; each must follow the archive's
    own "Rebanning file" line."""
    found, last_path = [], None
    pattern = NOT_STAMPED_0 if style == 0 else NOT_STAMPED_1
    for line in split_crlf(data):
        if line.startswith(b"! "):
            match = pattern.fullmatch(line)
            if match is None or match.group(2) != last_path:
                raise AssertionError("a stray log line: %r in %r" % (line, data))
            found.append((match.group(2), match.group(3)))
        else:
            last_path = (LOG_LINE_0 if style == 0 else LOG_LINE_1).fullmatch(line).group(2)
    return found


def split_crlf(data):
    """Lines that each end in CR LF; raises when the data does not end in one."""
    if not data:
        return []
    if not data.endswith(b"\r\n"):
        raise AssertionError("text does not end in CR LF: %r" % data[-40:])
    return data[:-2].split(b"\r\n")


def plain_text(console):
    """The console bytes without escape sequences and with CR LF as LF."""
    return re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", console).replace(b"\r\n", b"\n")


def styled_runs(console):
    """The console's text as runs of (SGR parameters in force, text), a run ending at an
    SGR sequence or a line end, for checking which attribute a line was shown in whatever
    sequences stood between."""
    runs = []
    style = ()
    for piece in re.split(rb"(\x1b\[[0-9;]*m)", console):
        if piece.startswith(b"\x1b["):
            params = tuple(p for p in piece[2:-1].split(b";") if p)
            # Every sequence of ours starts from 0: it replaces what was in force.
            style = tuple(p for p in params if p != b"0")
        else:
            runs.extend((style, line) for line in re.split(rb"(?<=\n)", piece) if line)
    return runs


def console_names(console):
    """The archive names of the "KELVO : NAME" console lines, in order."""
    return [
        line[len(b"KELVO : ") :]
        for line in plain_text(console).split(b"\n")
        if line.startswith(b"KELVO : ")
    ]


class RunResult:
    def __init__(self, console, stdout, stderr, exit_code, started_s, ended_s):
        self.console = console
        self.stdout = stdout
        self.stderr = stderr
        self.exit_code = exit_code
        self.started_s = started_s
        self.ended_s = ended_s

    def __repr__(self):
        return "RunResult(exit=%r, console=%r, stdout=%r, stderr=%r)" % (
            self.exit_code,
            self.console,
            self.stdout,
            self.stderr[-2000:],
        )


class Board:
    """A board tree: C:\\RA with CONFIG.RA, C:\\KELVO with the programs, C:\\TEMP, and the
    node's work directory C:\\CD\\<node>."""

    def __init__(self, node="3"):
        programs = bin_dir()
        self.root = tempfile.mkdtemp(prefix="kelvo-e2e-")
        self.drive_c = os.path.join(self.root, "c")
        self.scratch = os.path.join(self.root, "scratch")
        self.node = node
        for folder in ("RA", "RA/FID", "KELVO", "TEMP", "CD/" + node):
            os.makedirs(os.path.join(self.drive_c, folder))
        os.makedirs(self.scratch)
        self.record_path = None
        for built, installed in PROGRAMS.items():
            shutil.copy2(os.path.join(programs, built), self.host("C:\\KELVO\\" + installed))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def cleanup(self):
        # Read-only files and folders of a test must not stop the clean-up.
        for folder, dirs, files in os.walk(self.root):
            for name in dirs:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def write_node_settings(self, path, extra=""):
        """kelvo-node's settings file for this board: its drive, RA, PATH and COMSPEC, then
        `extra` lines."""
        with open(path, "w") as f:
            f.write("DOSDRIVE_C=%s\nRA=C:\\RA\nPATH=C:\\KELVO\nCOMSPEC=C:\\KELVO\\COMMAND.COM\n%s"
                    % (self.drive_c, extra))

    # Paths -------------------------------------------------------------------------------

    def host(self, dos_path):
        """The host path of a path on drive C: written with the host's letter case."""
        if not dos_path.upper().startswith("C:"):
            raise ValueError("not a path on drive C: %r" % dos_path)
        parts = [p for p in dos_path[2:].split("\\") if p]
        return os.path.join(self.drive_c, *parts)

    def work_dir(self):
        return self.host("C:\\CD\\" + self.node)

    def write(self, dos_path, data):
        path = self.host(dos_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(as_bytes(data))
        return path

    @staticmethod
    def lower_last(path):
        """The host path with its last component in lower case (ASCII)."""
        folder, name = os.path.split(path)
        return os.path.join(folder, name.lower())

    def exists(self, dos_path):
        """Whether the entry is there under its name as written or in lower case, the name
        a file that KELVO makes for its own use has."""
        path = self.host(dos_path)
        return os.path.lexists(path) or os.path.lexists(self.lower_last(path))

    def tree(self):
        """Every entry under the temporary folder, relative to it, with its type."""
        entries = set()
        for folder, dirs, files in os.walk(self.root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                kind = "d" if os.path.isdir(path) and not os.path.islink(path) else "f"
                entries.add((os.path.relpath(path, self.root), kind))
        return entries

    # The board's files -------------------------------------------------------------------

    def install_recording_interpreter(self, banner_dos=BANNER_DOS, log_dos=None):
        """Replaces COMMAND.COM with a script that records, for every call, its arguments,
        the banner file's bytes and the log's bytes at that moment, and runs nothing."""
        self.record_path = os.path.join(self.scratch, "calls.txt")
        # The banner file as DOS under dosemu2 opens it: its name in lower case first (the
        # name a run creates it under), then as written.
        banner = self.host(banner_dos)
        banners = [self.lower_last(banner), banner]
        log = self.host(log_dos) if log_dos else self.log_host()
        script = (
            "#!%s\n"
            "import os, sys\n"
            "def grab(*paths):\n"
            "    for path in paths:\n"
            "        try:\n"
            "            with open(path, 'rb') as f:\n"
            "                return f.read()\n"
            "        except OSError:\n"
            "            pass\n"
            "    return None\n"
            "call = [os.fsencode(a) for a in sys.argv[1:]]\n"
            "with open(%r, 'a') as out:\n"
            "    out.write(repr((call, grab(*%r), grab(%r))) + '\\n')\n"
        ) % (sys.executable, self.record_path, banners, log)
        path = self.write("C:\\KELVO\\COMMAND.COM", script)
        os.chmod(path, 0o755)

    def recorded_calls(self):
        """(arguments, banner file bytes, log bytes) for every call of the interpreter."""
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path) as f:
            return [ast.literal_eval(line) for line in f]

    def write_config(self, log_path="C:\\RA\\RA*N.LOG", log_style=0, desc_dir="C:\\RA\\FID",
                     work_root="C:\\CD", dos_path="C:\\RA\\CONFIG.RA"):
        return self.write(dos_path, config_ra(log_path, log_style, desc_dir, work_root))

    def write_templates(self, plain=None, desc=None):
        if plain is not None:
            self.write("C:\\KELVO\\KELVO.ASC", plain)
        if desc is not None:
            self.write("C:\\KELVO\\KELVO.MAC", desc)

    def write_desc_list(self, data):
        return self.write("C:\\RA\\FID\\FILE_ID." + self.node, data)

    def log_host(self, name=None):
        return self.host("C:\\RA\\" + (name or "RA%s.LOG" % self.node))

    # Archives ----------------------------------------------------------------------------

    def make_zip(self, host_name, comment=None, members=None, folder=None, mtime_s=None):
        """An archive made by Info-ZIP zip, with members written in the scratch folder; the
        comment, if any, is set byte for byte with zipfile. Returns its host path."""
        folder = folder or self.work_dir()
        members = members or {"readme.txt": b"Read me first.\n" * 20, "data.bin": bytes(range(256))}
        source = tempfile.mkdtemp(dir=self.scratch)
        for name, data in members.items():
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        target = os.path.join(folder, host_name)
        # zip adds ".zip" to a name without one: build under a safe name, then move.
        built = os.path.join(source, "archive.zip")
        subprocess.run(["zip", "-q", "-X", built, "--"] + sorted(members), cwd=source,
                       check=True, timeout=30)
        os.rename(built, target)
        shutil.rmtree(source)
        if comment is not None:
            set_zip_comment(target, comment)
        if mtime_s is not None:
            os.utime(target, (mtime_s, mtime_s))
        return target

    def make_small_zip(self, host_name, comment=b"", folder=None):
        """A one-entry archive made with zipfile directly: quick for many archives."""
        target = os.path.join(folder or self.work_dir(), host_name)
        with zipfile.ZipFile(target, "w") as archive:
            archive.writestr("note.txt", ("This is %s.\n" % host_name).encode("utf-8", "replace"))
            archive.comment = comment
        return target

    # Running -----------------------------------------------------------------------------

    def environment(self, overrides=None):
        env = dos_environment(self.drive_c)
        for name in PASSED_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        for name, value in (overrides or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run(self, args=None, env=None, cwd=None, timeout_s=RUN_TIMEOUT_S, program=None):
        """Runs KELVO with the node argument (or the given arguments) in a terminal of its
        own. env holds overrides of the board's environment (None removes a variable); cwd
        defaults to the temporary folder, which lies outside drive C:."""
        args = [self.node] if args is None else list(args)
        program = program or self.host("C:\\KELVO\\KELVO")
        return run_in_terminal(
            [program] + args, self.environment(env), cwd or self.root, timeout_s
        )


def run_in_terminal(argv, env, cwd, timeout_s=RUN_TIMEOUT_S):
    """Starts argv with a controlling terminal whose output is the console, standard output
    and standard error on pipes of their own; kills the whole process group on a hang."""
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    started_s = time.time()
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.dup2(out_write, 1)
            os.dup2(err_write, 2)
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    os.close(out_write)
    os.close(err_write)
    streams = {master: bytearray(), out_read: bytearray(), err_read: bytearray()}
    open_fds = set(streams)
    deadline = time.monotonic() + timeout_s
    timed_out = False
    while open_fds:
        left_s = deadline - time.monotonic()
        if left_s <= 0:
            timed_out = True
            break
        ready, _, _ = select.select(list(open_fds), [], [], min(left_s, 1.0))
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO on the terminal once every holder of it has gone
                chunk = b""
            if chunk:
                streams[fd] += chunk
            else:
                open_fds.discard(fd)
    if timed_out:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    _, status = os.waitpid(pid, 0)
    ended_s = time.time()
    for fd in streams:
        os.close(fd)
    if timed_out:
        raise AssertionError(
            "%s did not end within %s s; console so far: %r"
            % (argv, timeout_s, bytes(streams[master]))
        )
    return RunResult(
        bytes(streams[master]),
        bytes(streams[out_read]),
        bytes(streams[err_read]),
        os.waitstatus_to_exitcode(status),
        started_s,
        ended_s,
    )


def read_only(path):
    os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)


class Check(unittest.TestCase):
    """What the end-to-end tests hold a run and its archives to."""

    def new_board(self, plain=None, desc=None, **config):
        """A board with CONFIG.RA and the templates given, removed when the test ends."""
        b = Board()
        self.addCleanup(b.cleanup)
        b.write_config(**config)
        b.write_templates(plain=plain, desc=desc)
        return b

    def assert_orderly(self, result):
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.stdout, b"", result)

    def assert_log_paths(self, data, paths, style=0):
        """The log holds one "Rebanning file" line per path, in order (and a "Not stamped"
        line after those of archives left alone); returns the lines' stamps."""
        pattern = LOG_LINE_0 if style == 0 else LOG_LINE_1
        not_stamped_lines(data, style)  # each in its place
        lines = [line for line in split_crlf(data) if not line.startswith(b"! ")]
        self.assertEqual(len(lines), len(paths), data)
        stamps = []
        for line, path in zip(lines, paths):
            match = pattern.fullmatch(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(match.group(2), path)
            stamps.append(match.group(1))
        return stamps

    def assert_log(self, data, result, paths, style=0):
        """The log holds one line per path, in order, stamped within the run."""
        date_times, times = log_stamps(result.started_s, result.ended_s)
        for stamp in self.assert_log_paths(data, paths, style):
            self.assertIn(stamp, date_times if style == 0 else times)

    def assert_comment(self, path, expected):
        """Our own reader and Info-ZIP's both see the comment, and the entries test good."""
        self.assertEqual(zip_comment(path), expected, path)
        self.assertEqual(unzip_comment(path), unzip_view(expected), path)
        self.assertTrue(unzip_test(path), path)

    def assert_bannered(self, path, banner, contents):
        """The archive has the banner, its entries as before and its old date."""
        self.assert_comment(path, banner)
        self.assertEqual(zip_contents(path), contents, path)
        self.assertEqual(os.stat(path).st_mtime, OLD_MTIME_S, path)

    def assert_untouched(self, path, contents):
        self.assert_bannered(path, OLD_COMMENT, contents)


# --- Archives judged by the four independent readers (kelvo-zipcomment's tests) ---------


def _reader_run(argv):
    return subprocess.run(argv, capture_output=True, timeout=60, env=dict(os.environ, LC_ALL="C"))


def readers_entries(host_path):
    """What each of Info-ZIP unzip, 7-Zip, bsdtar and Python's zipfile reads in the archive:
    {reader: {name: data}}, or None for a reader that refuses it or finds a damaged entry.
    unzip's warnings (exit code 1) are allowed; 7-Zip's must leave it "Everything is Ok"."""
    seen = {}
    try:
        with zipfile.ZipFile(host_path) as archive:
            seen["zipfile"] = {info.filename: archive.read(info) for info in archive.infolist()}
    except Exception:  # any refusal counts as not read
        seen["zipfile"] = None
    listing = _reader_run(["unzip", "-Z1", host_path])
    unzip_names = sorted(listing.stdout.decode("latin-1").split("\n")[:-1])
    unzip = {}
    for name in unzip_names:
        out = _reader_run(["unzip", "-p", host_path, name])
        unzip = None if out.returncode > 1 else dict(unzip, **{name: out.stdout})
        if unzip is None:
            break
    tested = _reader_run(["unzip", "-t", host_path])
    seen["unzip"] = unzip if listing.returncode <= 1 and tested.returncode <= 1 else None
    seven = _reader_run(["7zz", "t", "-bb1", host_path])
    text = seven.stdout.decode("latin-1")
    seven_names = sorted(line[2:] for line in text.split("\n") if line.startswith("T "))
    seven_ok = seven.returncode == 0 and "Everything is Ok" in text and "ERRORS:" not in text
    seen["7-Zip"] = None
    if seven_ok:
        seen["7-Zip"] = {}
        for name in seven_names:
            seen["7-Zip"][name] = _reader_run(["7zz", "e", "-so", host_path, name]).stdout
    listing = _reader_run(["bsdtar", "-tf", host_path])
    seen["bsdtar"] = None
    if listing.returncode == 0:
        seen["bsdtar"] = {}
        for name in listing.stdout.decode("latin-1").split("\n")[:-1]:
            out = _reader_run(["bsdtar", "-xOf", host_path, name])
            if out.returncode != 0:
                seen["bsdtar"] = None
                break
            seen["bsdtar"][name] = out.stdout
    return seen


class ArchiverCase(unittest.TestCase):
    """kelvo-zipcomment run on its own over archives in a temporary folder, with no drive
    map: an archive's path is a host path on Z:."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kelvo-zipcomment-")
        self.dir = self.tmp.name
        self.program = os.path.join(bin_dir(), "kelvo-zipcomment")

    def tearDown(self):
        self.tmp.cleanup()

    def run_program(self, args, stdin=b"", timeout_s=30):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DOSDRIVE_")}
        return subprocess.run([self.program] + args, input=stdin, capture_output=True,
                              timeout=timeout_s, env=env)

    def place(self, data, name="A.ZIP"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_all_read(self, path, entries, but=()):
        """Every reader but those named reads every entry."""
        for reader, read in readers_entries(path).items():
            if reader not in but:
                self.assertEqual(read, dict(entries), "%s on %s" % (reader, os.path.basename(path)))
