"""What a sysop meets around a run: help and version, the check of a board, links from the
board tree to installed programs, the per-node wrapper, the installed files and the package."""

import fcntl
import glob
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import board

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PLAIN_TEMPLATE = b"Downloaded from the Test Board\r\n"
DESC_TEMPLATE = b"Downloaded from the Test Board\r\n#DESCRIPTION#\r\n"
DESC_LIST = b"FOO.ZIP   The foo collection\r\n  second line of foo\r\n"
# The banner that FOO.ZIP gets from the templates and list above.
FOO_BANNER = (
    b"Downloaded from the Test Board\r\n"
    + board.TABLE_HEADER + b"\r\n"
    + board.TABLE_RULE + b"\r\n"
    + b" FOO.ZIP   The foo collection\r\n"
    + b"   second line of foo\r\n"
)


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(kelvo VERSION ([0-9.]+)", f.read()).group(1)


def snapshot(root):
    """Every entry under root with its kind, mode, size, modification time and content:
    what a run that touches nothing leaves exactly as it was."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, root)] = (
                stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_size,
                info.st_mtime_ns, digest,
            )
    return entries


def ready_board(node="3"):
    """A board that a run for the node would serve: config, templates, a description list,
    an archive, and a banner folder of the node's own."""
    b = board.Board(node)
    b.write_config()
    b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
    b.write_desc_list(DESC_LIST)
    b.make_zip("FOO.ZIP", comment=b"old comment")
    os.makedirs(b.host("C:\\TEMP\\KELVO\\" + node))
    return b


def node_env(node="3"):
    return {"TEMP": None, "KELVOTMP": "C:\\TEMP\\KELVO\\" + node}


def error_lines(stdout):
    return [line for line in stdout.split(b"\n") if line.startswith(b"error: ")]


def warning_lines(stdout):
    return [line for line in stdout.split(b"\n") if line.startswith(b"warning: ")]


class HelpAndVersion(unittest.TestCase):
    def setUp(self):
        self.board = ready_board()
        self.addCleanup(self.board.cleanup)

    def test_help_and_version_alone_print_on_standard_output_and_touch_nothing(self):
        version = ("kelvo %s\n" % project_version()).encode()
        for arg in ("--help", "-h", "/?", "--version"):
            with self.subTest(arg=arg):
                before = snapshot(self.board.root)
                result = self.board.run([arg], env=node_env())
                self.assertEqual(result.exit_code, 0, result)
                # Not even the banner line: the console stays empty.
                self.assertEqual(result.console, b"", result)
                if arg == "--version":
                    self.assertEqual(result.stdout, version)
                else:
                    self.assertTrue(result.stdout.startswith(b"Usage: kelvo NODE"), result)
                    self.assertIn(b"--check", result.stdout)
                self.assertEqual(snapshot(self.board.root), before)
                self.assertFalse(self.board.exists("C:\\RA\\RA--HELP.LOG"))

    def test_with_another_argument_help_is_a_node_like_any_other(self):
        result = self.board.run(["--help", "/HIGH"], env=node_env())
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn(board.BANNER_LINE, result.console)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(os.path.exists(self.board.log_host("RA--help.LOG")))

    def test_the_helpers_and_the_wrapper_carry_the_same_version(self):
        version = project_version()
        result = subprocess.run(
            [os.path.join(board.bin_dir(), "kelvo-node"), "--version"],
            capture_output=True, timeout=30,
        )
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stdout, ("kelvo-node %s\n" % version).encode())
        with open(os.path.join(SOURCE_DIR, "debian", "changelog")) as f:
            self.assertTrue(f.readline().startswith("kelvo (%s" % version))


class Check(unittest.TestCase):
    """kelvo --check NODE on a board that works and on boards broken one way each."""

    def setUp(self):
        self.board = ready_board()
        self.addCleanup(self.board.cleanup)

    def check(self, env=None, program=None, on=None):
        b = on or self.board
        env = dict(node_env(), **(env or {}))
        before = snapshot(b.root)
        result = b.run(["--check", b.node], env=env, program=program)
        self.assertEqual(snapshot(b.root), before, "the check changed the tree")
        self.assertEqual(result.console, b"", result)
        return result

    def test_a_working_board_is_said_to_work_with_its_dos_and_host_paths(self):
        result = self.check()
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(error_lines(result.stdout), [], result.stdout)
        self.assertEqual(warning_lines(result.stdout), [], result.stdout)
        out = result.stdout.decode("latin-1")
        c = self.board.drive_c
        for expected in (
            "Drive C:        %s (exists)" % c,
            "CONFIG.RA       C:\\RA\\CONFIG.RA = %s/RA/CONFIG.RA: found, readable, writable" % c,
            "Program         C:\\KELVO\\KELVO",
            "Plain template  C:\\KELVO\\KELVO.ASC = %s/KELVO/KELVO.ASC: found" % c,
            "Desc list       C:\\RA\\FID\\FILE_ID.3 = %s/RA/FID/FILE_ID.3: found" % c,
            "Work folder     C:\\CD\\3 = %s/CD/3: 1 archive" % c,
            "Banner folder   C:\\TEMP\\KELVO\\3 = %s/TEMP/KELVO/3: exists, writable, private" % c,
            "Log             C:\\RA\\RA3.LOG = %s/RA/RA3.LOG (style 0): not there yet" % c,
            "Interpreter     COMSPEC=C:\\KELVO\\COMMAND.COM = %s/KELVO/COMMAND.COM" % c,
            "Archiver        C:\\KELVO\\PKZIP.EXE = %s/KELVO/PKZIP.EXE (through PATH=C:\\KELVO)" % c,
        ):
            self.assertIn("\n" + expected, out)
        self.assertTrue(out.endswith("A run for node 3 would work.\n"), out)
        # And the run it vouched for does its work.
        result = self.board.run(env=node_env())
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(board.zip_comment(os.path.join(self.board.work_dir(), "FOO.ZIP")),
                         FOO_BANNER)

    def test_each_broken_board_is_named_with_what_to_change(self):
        c = "{c}"  # each case's own drive C:, filled in below

        def remove(dos_path):
            return lambda b: os.remove(b.host(dos_path))

        def no_work_folder(b):
            shutil.rmtree(b.work_dir())

        def dos_interpreter(b):
            os.chmod(b.write("C:\\DOS\\COMMAND.COM", b"MZ" + bytes(62)), 0o755)

        cases = [
            # name, change to the tree, environment, what the error line says
            ("no COMSPEC", None, {"COMSPEC": None}, "COMSPEC is not set"),
            ("KELVOTMP names a missing folder", None, {"KELVOTMP": "C:\\NOPE"},
             "The banner file's folder C:\\NOPE = %s/NOPE not found: create it" % c),
            ("the host PATH", None, {"PATH": "/usr/local/bin:/usr/bin:/bin"},
             "this PATH is the host's: set PATH to the DOS folder that holds PKZIP.EXE"),
            ("a PATH folder that is missing", None, {"PATH": "C:\\TOOLS"},
             "the PATH folder C:\\TOOLS = %s/TOOLS not found" % c),
            ("RA names a wrong folder", None, {"RA": "C:\\BBS"},
             "CONFIG.RA C:\\BBS\\CONFIG.RA = %s/BBS/CONFIG.RA not found" % c),
            ("no DOSDRIVE_C", None, {"DOSDRIVE_C": None},
             "is on drive C:, which has no folder: set DOSDRIVE_C to the host folder"),
            ("DOSDRIVE_C does not exist", None, {"DOSDRIVE_C": "{c}-gone"},
             "but DOSDRIVE_C={c}-gone is not a folder: correct DOSDRIVE_C"),
            ("CONFIG.RA not writable", lambda b: board.read_only(b.host("C:\\RA\\CONFIG.RA")),
             None, "CONFIG.RA is not writable for user"),
            ("no work folder", no_work_folder, None,
             "The work folder C:\\CD\\3 = %s/CD/3 not found" % c),
            ("a file where the work folder should be",
             lambda b: (no_work_folder(b), b.write("C:\\CD\\3", b"not a folder")), None,
             "The work folder C:\\CD\\3 = %s/CD/3 is a file: " % c),
            ("no log folder", lambda b: b.write_config(log_path="C:\\LOGS\\RA*N.LOG"), None,
             "The log's folder for C:\\LOGS\\RA3.LOG"),
            ("no plain template", remove("C:\\KELVO\\KELVO.ASC"), None,
             "The banner template C:\\KELVO\\KELVO.ASC"),
            ("COMSPEC is a DOS program", dos_interpreter, {"COMSPEC": "C:\\DOS\\COMMAND.COM"},
             "is a DOS program, which the host cannot start"),
            ("COMSPEC not executable",
             lambda b: os.chmod(b.host("C:\\KELVO\\COMMAND.COM"), 0o644), None,
             "may not be run by user"),
            ("PKZIP.EXE is no program",
             lambda b: b.write("C:\\KELVO\\PKZIP.EXE", b"@echo off\r\n"), None,
             "The archiver C:\\KELVO\\PKZIP.EXE"),
        ]
        for name, change, env, expected in cases:
            with self.subTest(name):
                b = ready_board()
                self.addCleanup(b.cleanup)
                expected = expected.replace("{c}", b.drive_c)
                env = {k: v.replace("{c}", b.drive_c) if v else v for k, v in (env or {}).items()}
                # An archive without a description entry: the plain path.
                archive = os.path.join(b.work_dir(), "BAR.ZIP")
                b.make_small_zip("BAR.ZIP", comment=b"old comment")
                if change:
                    change(b)
                result = self.check(env, on=b)
                self.assertEqual(result.exit_code, 1, result)
                errors = error_lines(result.stdout)
                self.assertTrue(any(expected.encode() in line for line in errors),
                                result.stdout.decode("latin-1"))
                self.assertTrue(result.stdout.endswith(b" would not work: %d error%s.\n" % (
                    len(errors), b"" if len(errors) == 1 else b"s")), result.stdout)
                # The fault is real: a run leaves the archive as it was.
                run = b.run(env=dict(node_env(), **env))
                if os.path.exists(archive):
                    self.assertEqual(board.zip_comment(archive), b"old comment", run)

    def test_the_build_tree_program_without_templates_beside_it(self):
        result = self.check(program=os.path.join(board.bin_dir(), "kelvo"))
        self.assertEqual(result.exit_code, 1, result)
        self.assertTrue(any(b"KELVO.ASC" in line and b"beside the program" in line
                            for line in error_lines(result.stdout)), result.stdout)

    def test_a_banner_folder_that_works_but_is_unsafe_gets_warnings(self):
        shared = self.board.host("C:\\TEMP")
        cases = [
            ("shared by every node", {"KELVOTMP": None, "TEMP": "C:\\TEMP"}, None,
             "give each node a folder of its own, for example KELVOTMP=C:\\TEMP\\KELVO\\3"),
            ("the program's folder", {"KELVOTMP": None, "TEMP": None, "TMP": None}, None,
             "the program's folder holds the banner file of every node"),
            ("world-writable, no sticky bit", None, lambda: os.chmod(
                self.board.host("C:\\TEMP\\KELVO\\3"), 0o777),
             "any user may replace files in"),
        ]
        for name, env, change, expected in cases:
            with self.subTest(name):
                if change:
                    change()
                result = self.check(env)
                self.assertEqual(result.exit_code, 0, result)
                self.assertTrue(any(expected.encode() in line
                                    for line in warning_lines(result.stdout)), result.stdout)
        self.assertTrue(os.path.isdir(shared))

    def test_a_log_style_that_writes_nothing_is_named(self):
        self.board.write_config(log_style=7)
        result = self.check()
        self.assertEqual(result.exit_code, 0, result)
        self.assertTrue(any(b"log style 7 writes no log lines" in line
                            for line in warning_lines(result.stdout)), result.stdout)

    def test_more_than_one_node_is_a_usage_error(self):
        result = self.board.run(["--check", "3", "4"])
        self.assertEqual(result.exit_code, 2, result)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"Usage: kelvo --check [NODE]", result.stderr)


def link_programs(b, targets, programs=tuple(board.PROGRAMS)):
    """The board's programs as symlinks to the given folder's programs."""
    for built in programs:
        path = b.host("C:\\KELVO\\" + board.PROGRAMS[built])
        os.remove(path)
        os.symlink(os.path.join(targets, built), path)


class Links(unittest.TestCase):
    """A board tree of links to the programs runs exactly as one of copies."""

    def run_board(self, linked):
        b = ready_board()
        self.addCleanup(b.cleanup)
        b.make_zip("BAR.ZIP", comment=b"another board's comment")
        if linked:
            link_programs(b, board.bin_dir())
        result = b.run(env=node_env())
        comments = {name: board.zip_comment(os.path.join(b.work_dir(), name))
                    for name in ("FOO.ZIP", "BAR.ZIP")}
        with open(b.log_host(), "rb") as f:
            log = re.sub(rb"\d\d-\w\w\w \d\d:\d\d:\d\d", b"STAMP", f.read())
        return result, comments, log

    def test_links_and_copies_give_the_same_console_log_and_comments(self):
        copied = self.run_board(linked=False)
        linked = self.run_board(linked=True)
        self.assertEqual(copied[0].exit_code, 0, copied[0])
        self.assertEqual(linked[0].exit_code, 0, linked[0])
        self.assertEqual(linked[0].console, copied[0].console)
        self.assertEqual(linked[0].stdout, copied[0].stdout)
        self.assertEqual(linked[1], copied[1])
        self.assertEqual(linked[2], copied[2])
        # The templates beside the link were used, not ones beside the build's programs.
        self.assertEqual(linked[1]["FOO.ZIP"], FOO_BANNER)
        self.assertEqual(linked[1]["BAR.ZIP"], PLAIN_TEMPLATE)

    def test_the_default_banner_folder_is_the_one_beside_the_link(self):
        b = ready_board()
        self.addCleanup(b.cleanup)
        # Only KELVO linked: the recording interpreter must not be written through a link.
        link_programs(b, board.bin_dir(), ["kelvo"])
        b.install_recording_interpreter(banner_dos="C:\\KELVO\\BANNER$$.TMP")
        result = b.run(env={"TEMP": None, "TMP": None, "KELVOTMP": None})
        self.assertEqual(result.exit_code, 0, result)
        calls = b.recorded_calls()
        self.assertEqual(len(calls), 1, result)
        args, banner, _ = calls[0]
        self.assertTrue(args[0].endswith(b"<C:\\KELVO\\BANNER$$.TMP >NUL"), args)
        self.assertEqual(banner, FOO_BANNER)


class NodeWrapper(unittest.TestCase):
    """kelvo-node NODE: the board's environment from a file, a banner folder per node, and a
    lock per node."""

    def setUp(self):
        self.board = ready_board()
        self.addCleanup(self.board.cleanup)
        shutil.rmtree(self.board.host("C:\\TEMP\\KELVO"))
        self.env_file = os.path.join(self.board.scratch, "board.env")
        self.write_env()

    def write_env(self, extra=""):
        with open(self.env_file, "w") as f:
            f.write(
                "# The test board\n"
                "DOSDRIVE_C=%s\n"
                "RA=C:\\RA\n"
                "PATH='C:\\KELVO'\n"
                "COMSPEC=\"C:\\KELVO\\COMMAND.COM\"\n"
                "\n"
                "KELVO_BANNER_ROOT=C:\\TEMP\\KELVO\n%s" % (self.board.drive_c, extra)
            )

    def wrapper(self, *args, **popen):
        # The caller's host environment, as cron or dosemu2 gives it: a host PATH, no DOS
        # variables. The wrapper must set the DOS ones itself.
        env = {"PATH": "/usr/bin:/bin", "KELVO_BOARD_ENV": self.env_file, "HOME": "/"}
        return [os.path.join(board.bin_dir(), "kelvo-node")] + list(args), env

    def run_wrapper(self, *args):
        argv, env = self.wrapper(*args)
        return subprocess.run(argv, env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def comment(self):
        return board.zip_comment(os.path.join(self.board.work_dir(), "FOO.ZIP"))

    def test_a_run_uses_the_board_environment_and_a_private_banner_folder(self):
        self.board.install_recording_interpreter(banner_dos="C:\\TEMP\\KELVO\\3\\BANNER$$.TMP")
        result = self.run_wrapper("3")
        self.assertEqual(result.returncode, 0, result)
        folder = self.board.host("C:\\TEMP\\KELVO\\3")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        calls = self.board.recorded_calls()
        self.assertEqual(len(calls), 1, result)
        args, banner, _ = calls[0]
        self.assertEqual(args, [b"/CC:\\KELVO\\PKZIP.EXE -Z -k C:\\CD\\3\\FOO.ZIP "
                                b"<C:\\TEMP\\KELVO\\3\\BANNER$$.TMP >NUL"])
        self.assertEqual(banner, FOO_BANNER)

    def test_a_run_stamps_the_archives_and_check_agrees(self):
        result = self.run_wrapper("--check", "3")
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(b"Banner folder   C:\\TEMP\\KELVO\\3", result.stdout)
        self.assertTrue(result.stdout.endswith(b"A run for node 3 would work.\n"), result.stdout)
        result = self.run_wrapper("3")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.comment(), FOO_BANNER)
        self.assertTrue(board.unzip_test(os.path.join(self.board.work_dir(), "FOO.ZIP")))
        self.assertFalse(os.path.exists(self.board.host("C:\\TEMP\\KELVO\\3\\BANNER$$.TMP")))

    def hold_node(self):
        os.makedirs(self.board.host("C:\\TEMP\\KELVO\\3"), mode=0o700)
        fd = os.open(self.board.host("C:\\TEMP\\KELVO\\3\\.kelvo-node.lock"),
                     os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_no_wait_skips_a_node_that_is_running(self):
        fd = self.hold_node()
        try:
            result = self.run_wrapper("--no-wait", "3")
        finally:
            os.close(fd)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual((result.stdout, result.stderr), (b"", b""))
        self.assertEqual(self.comment(), b"old comment")

    def test_a_second_run_of_a_node_waits_for_the_first(self):
        fd = self.hold_node()
        argv, env = self.wrapper("3")
        child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            self.assertIsNone(child.poll(), "the run did not wait for the node's lock")
            self.assertEqual(self.comment(), b"old comment")
        finally:
            os.close(fd)
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0, (out, err))
        self.assertEqual(self.comment(), FOO_BANNER)

    def test_bad_settings_and_nodes_are_refused_before_anything_runs(self):
        cases = [
            ("a node that climbs", lambda: None, ["../3"], 1, b"the node must be"),
            ("no settings file", lambda: os.remove(self.env_file), ["3"], 1, b"is missing"),
            ("a settings file anyone may write", lambda: os.chmod(self.env_file, 0o666),
             ["3"], 1, b"writable by every user"),
            ("a line that is no setting", lambda: self.write_env("export FOO\n"), ["3"], 1,
             b"not a NAME=value line"),
            ("a missing program", lambda: self.write_env("KELVO_PROGRAM=/nonexistent/kelvo\n"),
             ["3"], 1, b"missing or not executable"),
            ("no node", lambda: None, [], 2, b"Usage: kelvo-node"),
        ]
        for name, change, args, code, message in cases:
            with self.subTest(name):
                self.write_env()
                os.chmod(self.env_file, 0o644)
                change()
                result = self.run_wrapper(*args)
                self.assertEqual(result.returncode, code, result)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.comment(), b"old comment")
                self.assertFalse(os.path.exists(self.board.host("C:\\TEMP\\KELVO")))


def build_dir():
    return os.path.dirname(os.path.abspath(board.bin_dir()))


class Installed(unittest.TestCase):
    """cmake --install puts every file where the man pages and the docs say."""

    def test_install_layout(self):
        prefix = tempfile.mkdtemp(prefix="kelvo-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        result = subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result)
        for program in ("kelvo", "kelvo-command", "kelvo-zipcomment", "kelvo-node"):
            self.assertTrue(os.access(os.path.join(prefix, "bin", program), os.X_OK), program)
            self.assertTrue(os.path.isfile(
                os.path.join(prefix, "share", "man", "man1", program + ".1")), program)
        for example in ("KELVO.ASC", "KELVO.MAC", "board.env"):
            self.assertTrue(os.path.isfile(
                os.path.join(prefix, "share", "doc", "kelvo", "examples", example)), example)


class ManPages(unittest.TestCase):
    def test_man_pages_lint_clean(self):
        pages = sorted(glob.glob(os.path.join(SOURCE_DIR, "man", "*.1")))
        self.assertEqual([os.path.basename(p) for p in pages],
                         ["kelvo-bridge.1", "kelvo-command.1", "kelvo-node.1", "kelvo-zipcomment.1",
                          "kelvo.1"])
        tools = [tool for tool in ("man", "mandoc") if shutil.which(tool)]
        if not tools:
            self.skipTest("neither man nor mandoc is installed")
        for page in pages:
            for tool in tools:
                with self.subTest(page=os.path.basename(page), tool=tool):
                    argv = (["man", "--warnings", "-l", page] if tool == "man"
                            else ["mandoc", "-T", "lint", page])
                    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0")
                    result = subprocess.run(argv, capture_output=True, timeout=60, env=env,
                                            stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertEqual(result.stderr, b"", result.stderr)
                    if tool == "mandoc":
                        self.assertEqual(result.stdout, b"", result.stdout)


@unittest.skipUnless(os.environ.get("KELVO_DEB"), "KELVO_DEB names no package (scripts/test sets it)")
class InstalledPackage(unittest.TestCase):
    """The .deb unpacked into a temporary root; a board tree of links to its programs."""

    def test_the_package_runs_a_board_through_links(self):
        root = tempfile.mkdtemp(prefix="kelvo-deb-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg", "-x", os.environ["KELVO_DEB"], root], check=True, timeout=120)
        usr_bin = os.path.join(root, "usr", "bin")
        version = subprocess.run([os.path.join(usr_bin, "kelvo"), "--version"],
                                 capture_output=True, timeout=30, check=True).stdout
        self.assertEqual(version, ("kelvo %s\n" % project_version()).encode())
        for page in ("kelvo", "kelvo-command", "kelvo-zipcomment", "kelvo-node"):
            self.assertTrue(os.path.isfile(
                os.path.join(root, "usr", "share", "man", "man1", page + ".1.gz")), page)
        b = ready_board()
        self.addCleanup(b.cleanup)
        b.make_zip("BAR.ZIP")
        link_programs(b, usr_bin)
        result = b.run(["--check", "3"], env=node_env())
        self.assertEqual(result.exit_code, 0, result)
        result = b.run(env=node_env())
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(sorted(board.console_names(result.console)), [b"BAR.ZIP", b"FOO.ZIP"])
        self.assertEqual(board.zip_comment(os.path.join(b.work_dir(), "FOO.ZIP")), FOO_BANNER)
        self.assertEqual(board.unzip_view(board.unzip_comment(
            os.path.join(b.work_dir(), "BAR.ZIP"))), board.unzip_view(PLAIN_TEMPLATE))
        with open(b.log_host(), "rb") as f:
            self.assertEqual(len(board.split_crlf(f.read())), 2)


if __name__ == "__main__":
    unittest.main()
