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


def folder_at(path):
    """A folder where a file should be: the run finds the name, and cannot read it."""
    os.remove(path)
    os.mkdir(path)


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

    def test_the_sample_scripts_answer_help_with_a_usage_and_do_nothing(self):
        def samples():
            return {n for n in os.listdir(tempfile.gettempdir()) if n.startswith("kelvo-sample.")}

        for script in ("scripts/sample", "sample/make-board.sh"):
            for arg in ("--help", "-h"):
                with self.subTest(script, arg=arg):
                    before = samples()
                    result = subprocess.run([os.path.join(SOURCE_DIR, script), arg],
                                            capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertTrue(result.stdout.startswith(b"usage: "), result)
                    self.assertEqual(result.stderr, b"", result)
                    # No board was made (and nothing built).
                    self.assertEqual(samples() - before, set())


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
            "Archive         FOO.ZIP = %s/CD/3/FOO.ZIP: a ZIP archive the archiver takes; the "
            "description banner with 2 lines (%d bytes); will be stamped" % (c, len(FOO_BANNER)),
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

    def test_templates_in_code_page_437_get_no_warning(self):
        # Box drawing and accented letters of CP437; some byte pairs of it (0xC4 0xB3, "─│")
        # would also be UTF-8, but the text as a whole is not.
        art = b"\xda\xc4\xc4\xc4\xbf\r\n\xb3 Caf\x82 \xb3\r\n\xc0\xc4\xb3\xc4\xd9\r\n"
        self.board.write_templates(plain=art, desc=art + b"#DESCRIPTION#\r\n")
        result = self.check()
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(warning_lines(result.stdout), [], result.stdout)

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
            ("a node that climbs", lambda: None, ["../3"], 2, b"the node must be"),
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

    def test_the_exit_status_tells_a_run_that_did_not_do_its_work(self):
        def unwritable_log(b):
            b.write_config(log_path="C:\\RA\\RA*N.LOG")
            os.makedirs(b.log_host())  # a folder where the log should be

        cases = [
            # name, change, exit code, exit code with --kelvo-status, what stderr says
            ("every archive stamped", None, 0, 0, None),
            ("no configuration", lambda b: os.remove(b.host("C:\\RA\\CONFIG.RA")), 1, 0,
             b"KELVO found no configuration: RA=C:\\RA"),
            ("no work folder", lambda b: shutil.rmtree(b.work_dir()), 1, 0,
             b"the node's work folder C:\\CD\\3 is missing"),
            ("a log that cannot be written", unwritable_log, 1, 5,
             b"KELVO stopped with a run-time error (access was denied"),
            ("an archive not stamped", lambda b: folder_at(b.host("C:\\KELVO\\KELVO.MAC")), 1,
             0, b"1 archive was not stamped"),
        ]
        for name, change, code, kelvo_code, said in cases:
            for option in ([], ["--kelvo-status"]):
                with self.subTest(name, option=option):
                    b = ready_board()
                    self.addCleanup(b.cleanup)
                    shutil.rmtree(b.host("C:\\TEMP\\KELVO"))
                    self.board = b
                    self.write_env()
                    if change:
                        change(b)
                    result = self.run_wrapper(*option, "3")
                    self.assertEqual(result.returncode, kelvo_code if option else code, result)
                    if said is None:
                        self.assertEqual(result.stderr, b"")
                        self.assertEqual(self.comment(), FOO_BANNER)
                    else:
                        self.assertIn(b"kelvo-node: node 3: " + said, result.stderr)
                    folder = b.host("C:\\TEMP\\KELVO\\3")
                    if name == "no work folder":
                        # A node without a work folder gets nothing made: no banner folder,
                        # no log.
                        self.assertFalse(os.path.exists(b.host("C:\\TEMP\\KELVO")))
                        self.assertFalse(os.path.exists(b.log_host()))
                        continue
                    # The wrapper leaves nothing of its own in the banner folder but the lock.
                    self.assertEqual(sorted(os.listdir(folder)), [".kelvo-node.lock"])

    def test_an_archive_not_stamped_is_named_on_standard_error(self):
        folder_at(self.board.host("C:\\KELVO\\KELVO.MAC"))
        result = self.run_wrapper("3")
        self.assertEqual(result.returncode, 1, result)
        lines = result.stderr.split(b"\n")
        self.assertTrue(lines[0].startswith(b"KELVO: C:\\CD\\3\\FOO.ZIP not stamped: "), lines)
        self.assertEqual(lines[1], b"kelvo-node: node 3: 1 archive was not stamped (the line "
                                   b"above says why)")

    def test_usage_errors_exit_2(self):
        for args in (["--foo", "3"], ["3", "4"], ["--check", "3", "/HIGH"], ["a.b"],
                     ["NINECHARS"], ["nul"], ["Con"], ["aux"], ["PRN"], ["com1"], ["LPT9"]):
            with self.subTest(args=args):
                result = self.run_wrapper(*args)
                self.assertEqual(result.returncode, 2, result)
                self.assertIn(b"Usage: kelvo-node", result.stderr)
                self.assertFalse(os.path.exists(self.board.host("C:\\TEMP\\KELVO")))
        # COM10 is no device: a node like any other.
        self.assertEqual(self.run_wrapper("--check", "COM10").returncode, 1)

    def test_the_check_changes_nothing_and_agrees_with_the_run(self):
        before = snapshot(self.board.drive_c)
        result = self.run_wrapper("--check", "3")
        self.assertEqual(snapshot(self.board.drive_c), before)
        self.assertEqual(result.returncode, 0, result)
        self.assertIn(b": not there yet, kelvo-node makes it", result.stdout)
        # A banner root that cannot be made is said before anything runs, and made by nobody.
        with open(self.env_file, "a") as f:
            f.write("KELVO_BANNER_ROOT=C:\\RA\\CONFIG.RA\\KELVO\n")
        for args in (["--check", "3"], ["3"]):
            with self.subTest(args=args):
                result = self.run_wrapper(*args)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn(b"banner folder", result.stderr)
                self.assertIn(b"CONFIG.RA is a file, not a folder", result.stderr)
                self.assertEqual(snapshot(self.board.drive_c), before)

    def test_root_is_refused_on_a_tree_of_another_user(self):
        # The tree itself another user's; or the tree root's, but the board's folder, or
        # the folder the banner folders go in, another user's.
        def inside(dos_path):
            return lambda: os.chown(self.board.host(dos_path), 65534, 65534)

        cases = [
            ("the tree", lambda: os.chown(self.board.drive_c, 65534, 65534)),
            ("the board's folder", inside("C:\\RA")),
            ("the banner folders' place", inside("C:\\TEMP")),
        ]
        for name, change in cases:
            with self.subTest(name):
                for folder in (self.board.drive_c, self.board.host("C:\\RA"),
                               self.board.host("C:\\TEMP")):
                    os.chown(folder, 0, 0)
                change()
                result = self.run_wrapper("3")
                self.assertEqual(result.returncode, 1, result)
                self.assertIn(b"refusing to run as root", result.stderr)
                self.assertIn(b"(sudo -u nobody kelvo-node 3)", result.stderr)
                self.assertFalse(os.path.exists(self.board.host("C:\\TEMP\\KELVO")))
                self.assertEqual(self.comment(), b"old comment")

    def test_a_run_as_the_boards_user_stamps_and_a_root_leftover_lock_is_named(self):
        board.skip_unless_other_user(self)
        os.chmod(self.board.root, 0o755)
        for folder, dirs, files in os.walk(self.board.root):
            for name in dirs + files:
                os.lchown(os.path.join(folder, name), 65534, 65534)
        argv, env = self.wrapper("3")
        argv[0] = board.other_user_program("kelvo-node")
        result = subprocess.run(board.as_other_user_argv(argv), env=env, capture_output=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.comment(), FOO_BANNER)
        # A lock that a run as root left behind is named, with what to do.
        lock = self.board.host("C:\\TEMP\\KELVO\\3\\.kelvo-node.lock")
        os.chown(lock, 0, 0)
        os.chmod(lock, 0o600)
        result = subprocess.run(board.as_other_user_argv(argv), env=env, capture_output=True,
                                timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"may not be written by user nobody (left by a run as root?): remove it",
                      result.stderr)

    def test_the_settings_file_is_judged_as_sshd_judges_its_files(self):
        def settings_text():
            with open(self.env_file, "rb") as f:
                return f.read()

        def rewrite(data):
            os.remove(self.env_file)
            with open(self.env_file, "wb") as f:
                f.write(data)

        def as_link():
            target = self.env_file + ".real"
            os.rename(self.env_file, target)
            os.symlink(target, self.env_file)
            os.chmod(target, 0o644)

        def replace_with(make):
            os.remove(self.env_file)
            make(self.env_file)

        cases = [
            # name, change, exit code, what stderr says
            ("a symlink to a sound file", as_link, 0, None),
            ("line ends with CRs", lambda: rewrite(settings_text().replace(b"\n", b"\r\r\n")),
             0, None),
            ("group-writable", lambda: os.chmod(self.env_file, 0o664), 1,
             b"is writable by its group"),
            ("writable by all through a link", lambda: (as_link(),
                                                        os.chmod(self.env_file + ".real", 0o666)),
             1, b"is writable by every user"),
            ("owned by another user", lambda: os.chown(self.env_file, 65534, 65534), 1,
             b"belongs to user nobody"),
            ("a NUL byte", lambda: rewrite(settings_text() + b"TZ=UTC\0\n"), 1,
             b"holds a NUL byte"),
            ("a FIFO", lambda: replace_with(os.mkfifo), 1, b"is a FIFO"),
            ("a folder", lambda: replace_with(os.mkdir), 1, b"is a folder, not a settings file"),
            ("a symlink to nothing", lambda: replace_with(
                lambda p: os.symlink(p + ".gone", p)), 1, b"which is missing"),
            ("in a folder others may write", lambda: os.chmod(folder, 0o777), 1,
             b"which other users may write"),
            ("in a sticky folder others may write", lambda: os.chmod(folder, 0o1777), 0, None),
            ("in a folder of another user's", lambda: os.chown(folder, 65534, 65534), 1,
             b"of user nobody"),
        ]
        folder = os.path.dirname(self.env_file)
        folder_mode = os.stat(folder).st_mode & 0o7777
        for name, change, code, said in cases:
            with self.subTest(name):
                os.chmod(folder, folder_mode)
                os.chown(folder, 0, 0)
                for leftover in (self.env_file, self.env_file + ".real"):
                    if os.path.isdir(leftover) and not os.path.islink(leftover):
                        os.rmdir(leftover)
                    elif os.path.lexists(leftover):
                        os.remove(leftover)
                self.write_env()
                os.chmod(self.env_file, 0o644)
                change()
                result = self.run_wrapper("--check", "3")
                self.assertEqual(result.returncode, code, result)
                if said:
                    self.assertIn(said, result.stderr)
                else:
                    self.assertTrue(result.stdout.endswith(b"would work.\n"), result)

    def test_the_node_stays_locked_while_the_run_goes_on_after_the_wrapper_is_killed(self):
        started = os.path.join(self.board.scratch, "started")
        release = os.path.join(self.board.scratch, "release")
        interpreter = self.board.write(
            "C:\\KELVO\\COMMAND.COM",
            "#!/bin/sh\n: > %s\nwhile [ ! -e %s ]; do sleep 0.05; done\n" % (started, release))
        os.chmod(interpreter, 0o755)
        argv, env = self.wrapper("3")
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(started):
            self.assertLess(time.monotonic(), deadline, "the interpreter never started")
            time.sleep(0.05)
        child.kill()
        child.wait(timeout=30)
        lock = self.board.host("C:\\TEMP\\KELVO\\3\\.kelvo-node.lock")
        fd = os.open(lock, os.O_RDONLY)
        try:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            open(release, "w").close()
            deadline = time.monotonic() + 30
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    self.assertLess(time.monotonic(), deadline, "the node stayed locked")
                    time.sleep(0.05)
        finally:
            os.close(fd)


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


# Paths in the pages that the package must hold: its programs, its doc folder, its settings
# and its units (not the places a sysop makes, such as /etc/cron.d/kelvo).
PACKAGE_PATH = re.compile(
    r"(?<![\w/.-])(/(?:usr/bin/kelvo|usr/(?:share|lib|libexec)/(?:doc/)?kelvo|etc/kelvo"
    r"|lib/systemd/system|usr/lib/systemd/user)[\w./@*+-]*)")
# A unit by its name, an instance (kelvo-node@1.timer) standing for its template.
UNIT_NAME = re.compile(r"\b(kelvo[\w-]*)(@[\w%]*)?\.(service|timer)\b")


def source_pages():
    """README.md and docs/*.md, by their paths inside the tree."""
    return ["README.md"] + sorted(
        os.path.relpath(page, SOURCE_DIR)
        for page in glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))


def page_text(path):
    """A page's text as a reader sees it: a man page's escapes for - and \\ undone."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if path.endswith(".1"):
        text = text.replace("\\-", "-").replace("\\e", "\\")
    return text


def unit_settings(path, key):
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


@unittest.skipUnless(os.environ.get("KELVO_DEB"), "KELVO_DEB names no package (scripts/test sets it)")
class InstalledPackage(unittest.TestCase):
    """The .deb unpacked into a temporary root: what it holds against what the pages say it
    holds, and a board tree of links to its programs."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kelvo-deb-")
        subprocess.run(["dpkg-deb", "-x", os.environ["KELVO_DEB"], cls.root], check=True,
                       timeout=120)
        cls.control = os.path.join(cls.root, "DEBIAN")
        subprocess.run(["dpkg-deb", "-e", os.environ["KELVO_DEB"], cls.control], check=True,
                       timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def in_package(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def assert_program(self, path):
        self.assertTrue(path.startswith("/"), path)
        self.assertTrue(os.access(self.in_package(path), os.X_OK), path)

    def test_the_settings_are_a_conffile_only_root_may_change(self):
        conffiles = os.path.join(self.control, "conffiles")
        self.assertTrue(os.path.isfile(conffiles), "the package has no conffiles")
        with open(conffiles) as f:
            self.assertIn("/etc/kelvo/board.env", f.read().split())
        with open(self.in_package("/etc/kelvo/board.env"), "rb") as f:
            installed = f.read()
        with open(os.path.join(SOURCE_DIR, "node", "board.env"), "rb") as f:
            self.assertEqual(installed, f.read())
        listing = subprocess.run(["dpkg-deb", "-c", os.environ["KELVO_DEB"]], check=True,
                                 capture_output=True, text=True, timeout=120).stdout
        entry = [line for line in listing.splitlines() if line.endswith("./etc/kelvo/board.env")]
        self.assertEqual(len(entry), 1, listing)
        # kelvo-node refuses a file that others than its owner may write.
        self.assertEqual(entry[0].split()[:2], ["-rw-r--r--", "root/root"])

    def test_the_pages_are_installed_as_they_stand_in_the_tree(self):
        # Uncompressed, in the tree's layout, so that the README's links to docs/ hold.
        for page in source_pages():
            with self.subTest(page=page):
                with open(os.path.join(SOURCE_DIR, page), "rb") as f:
                    source = f.read()
                installed = self.in_package("/usr/share/doc/kelvo/" + page)
                self.assertTrue(os.path.isfile(installed), "not installed as it stands")
                with open(installed, "rb") as f:
                    self.assertEqual(f.read(), source)

    def test_every_path_and_unit_the_pages_name_is_in_the_package(self):
        texts = [os.path.join(SOURCE_DIR, page) for page in source_pages()]
        texts += sorted(glob.glob(os.path.join(SOURCE_DIR, "man", "*.1")))
        # The package's own texts too, those that the other tests find in it.
        texts += glob.glob(self.in_package("/etc/kelvo/board.env"))
        texts += glob.glob(self.in_package("/usr/share/doc/kelvo/examples/kelvo.cron"))
        texts += sorted(glob.glob(self.in_package("/lib/systemd/system/*")))
        named_units = set()
        for text_path in texts:
            text = page_text(text_path)
            for match in PACKAGE_PATH.finditer(text):
                path = match.group(1).rstrip(".,:;")
                with self.subTest(page=text_path, path=path):
                    self.assertTrue(glob.glob(self.in_package(path)), "not in the package")
            for match in UNIT_NAME.finditer(text):
                named_units.add(match.group(1) + ("@" if match.group(2) else "") + "." +
                                match.group(3))
        self.assertIn("kelvo-node@.timer", named_units)
        for unit in sorted(named_units):
            with self.subTest(unit=unit):
                self.assertTrue(os.path.isfile(self.in_package("/lib/systemd/system/" + unit)))

    def test_the_units_and_the_cron_example_run_the_installed_wrapper(self):
        units = self.in_package("/lib/systemd/system")
        services = sorted(glob.glob(os.path.join(units, "*.service")))
        self.assertIn(os.path.join(units, "kelvo-node@.service"), services)
        for service in services:
            with self.subTest(unit=os.path.basename(service)):
                commands = unit_settings(service, "ExecStart")
                self.assertTrue(commands)
                for command in commands:
                    self.assert_program(command.split()[0])
                self.assertEqual(len(unit_settings(service, "User")), 1)
        # A timer starts the service of its own name.
        for timer in glob.glob(os.path.join(units, "*.timer")):
            with self.subTest(unit=os.path.basename(timer)):
                self.assertTrue(os.path.isfile(timer[:-len(".timer")] + ".service"))
        with open(self.in_package("/usr/share/doc/kelvo/examples/kelvo.cron")) as f:
            jobs = [line for line in f if line.strip() and not line.startswith("#")]
        self.assertTrue(jobs)
        for job in jobs:
            with self.subTest(job=job):
                # /etc/cron.d: five time fields, the user, the command.
                fields = job.split(None, 6)
                self.assertEqual(len(fields), 7, job)
                self.assert_program(fields[6].split()[0])

    def test_the_package_runs_a_board_through_links(self):
        usr_bin = self.in_package("/usr/bin")
        version = subprocess.run([os.path.join(usr_bin, "kelvo"), "--version"],
                                 capture_output=True, timeout=30, check=True).stdout
        self.assertEqual(version, ("kelvo %s\n" % project_version()).encode())
        for page in ("kelvo", "kelvo-command", "kelvo-zipcomment", "kelvo-node"):
            self.assertTrue(os.path.isfile(
                self.in_package("/usr/share/man/man1/" + page + ".1.gz")), page)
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
