"""kelvo-node as a new sysop meets it: settings that count for nothing, values with blanks at
their end, a banner root written in another case than the board's folders, a board KELVO that
another user could change, and a run that waits for the node's lock."""

import fcntl
import os
import re
import select
import shutil
import subprocess
import time
import unittest

import board

PLAIN_TEMPLATE = b"Downloaded from the Test Board\r\n"


class NodeCase(unittest.TestCase):
    def setUp(self):
        self.board = board.Board("3")
        self.addCleanup(self.board.cleanup)
        self.board.write_config()
        self.board.write_templates(plain=PLAIN_TEMPLATE)
        self.archive = self.board.make_small_zip("FOO.ZIP", comment=b"old comment")
        self.env_file = os.path.join(self.board.scratch, "board.env")
        self.write_env()

    def write_env(self, extra=""):
        self.board.write_node_settings(self.env_file, extra)
        os.chmod(self.env_file, 0o644)

    def argv(self, *args):
        env = {"PATH": "/usr/bin:/bin", "KELVO_BOARD_ENV": self.env_file, "HOME": "/"}
        return [os.path.join(board.bin_dir(), "kelvo-node"), *args], env

    def run_node(self, *args):
        argv, env = self.argv(*args)
        return subprocess.run(argv, env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def comment(self):
        return board.zip_comment(self.archive)


class SettingsThatCountForNothing(NodeCase):
    def test_names_near_known_ones_and_lower_case_names_are_warned_of(self):
        self.write_env("COMPSEC=C:\\KELVO\\COMMAND.COM\nRa=C:\\RA\nKELVO_PROGAM=/bin/false\n"
                       "DOSDIRVE_C=/srv\nkelvo_banner_root=C:\\TMP\nHOME=/root\n")
        f = self.env_file.encode()
        expected = [
            b"%s:5: COMPSEC is no name that KELVO or kelvo-node uses: is COMSPEC meant?" % f,
            b"%s:6: Ra is not in upper case, so it counts for nothing (DOS names are upper "
            b"case): write RA" % f,
            b"%s:7: KELVO_PROGAM is no name that KELVO or kelvo-node uses: is KELVO_PROGRAM "
            b"meant?" % f,
            b"%s:8: DOSDIRVE_C is no name that KELVO or kelvo-node uses: is DOSDRIVE_C "
            b"meant?" % f,
            b"%s:9: kelvo_banner_root is not in upper case, so it counts for nothing (DOS "
            b"names are upper case): write KELVO_BANNER_ROOT" % f,
        ]
        result = self.run_node("--check", "3")
        self.assertEqual(result.returncode, 0, result)
        warnings = [line for line in result.stdout.split(b"\n") if line.startswith(b"warning: /")]
        self.assertEqual(warnings, [b"warning: " + line for line in expected])
        self.assertTrue(result.stdout.endswith(b"would work.\n"), result.stdout)
        # A run says the same on standard error, and works all the same.
        result = self.run_node("3")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr.split(b"\n"),
                         [b"kelvo-node: warning: " + line for line in expected] + [b""])
        self.assertEqual(self.comment(), PLAIN_TEMPLATE)

    def test_a_value_ending_in_blanks_is_quoted_and_the_check_warns_of_it(self):
        self.write_env("KELVO_PROGRAM=%s/KELVO/KELVO \n" % self.board.drive_c)
        result = self.run_node("--check", "3")
        self.assertEqual(result.returncode, 1, result)
        program = b'"%s/KELVO/KELVO "' % self.board.drive_c.encode()
        self.assertIn(b"warning: %s:5: the value of KELVO_PROGRAM, %s, ends in blanks, which are "
                      b"part of it: remove them, or put the value in quotes where they are meant"
                      % (self.env_file.encode(), program), result.stdout)
        self.assertEqual(result.stderr,
                         b"kelvo-node: the board's KELVO, %s, is missing or not executable: "
                         b"link it to the installed kelvo, or set KELVO_PROGRAM in %s\n"
                         % (program, self.env_file.encode()))
        # A run shows the value quoted too; it warns of names, not of values.
        result = self.run_node("3")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"the board's KELVO, %s, is missing" % program, result.stderr)
        self.assertNotIn(b"warning", result.stderr)
        # Quotes the sysop wrote say the blanks are meant: no warning.
        self.write_env("RA='C:\\RA '\n")
        result = self.run_node("--check", "3")
        self.assertNotIn(b"ends in blanks", result.stdout)


class SettingsFileTrust(NodeCase):
    def test_a_link_of_another_users_to_the_settings_is_refused_with_the_platforms_words(self):
        # The file it leads to is sound; but whoever owns the link can point it elsewhere.
        real = self.env_file + ".real"
        os.rename(self.env_file, real)
        os.symlink(real, self.env_file)
        os.lchown(self.env_file, 65534, 65534)
        result = self.run_node("--check", "3")
        self.assertEqual(result.returncode, 1, result)
        # The platform's own words name the step and the remedy.
        self.assertTrue(result.stderr.decode().startswith(
            "kelvo-node: %s could be changed by another user, who could make any program run as "
            "root: %s is a link of user nobody" % ((self.env_file,) * 2)), result.stderr)


class BannerRoot(NodeCase):
    def test_a_banner_root_in_lower_case_means_the_boards_own_folder(self):
        # The board has C:\TEMP as TEMP; c:\temp\kelvo is that folder for KELVO too.
        self.write_env("KELVO_BANNER_ROOT=c:\\temp\\kelvo\n")
        self.board.install_recording_interpreter(banner_dos="C:\\TEMP\\kelvo\\3\\BANNER$$.TMP")
        result = self.run_node("3")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(sorted(os.listdir(self.board.drive_c)), ["CD", "KELVO", "RA", "TEMP"])
        folder = self.board.host("C:\\TEMP\\kelvo\\3")
        self.assertEqual(os.listdir(folder), [".kelvo-node.lock"])
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        calls = self.board.recorded_calls()
        self.assertEqual(len(calls), 1, result)
        args, banner, _ = calls[0]
        self.assertTrue(args[0].endswith(b"<c:\\temp\\kelvo\\3\\BANNER$$.TMP >NUL"), args)
        self.assertEqual(banner, PLAIN_TEMPLATE)
        # The check means the same folder, and finds it there.
        result = self.run_node("--check", "3")
        self.assertNotIn(b"not there yet", result.stdout)
        self.assertEqual(sorted(os.listdir(self.board.drive_c)), ["CD", "KELVO", "RA", "TEMP"])


class UntrustedProgram(NodeCase):
    def test_a_board_kelvo_that_another_user_could_change_is_refused(self):
        program = os.path.join(self.board.scratch, "open", "kelvo")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(self.board.host("C:\\KELVO\\KELVO"), program)
        marker = os.path.join(self.board.scratch, "ran")
        for name, change, said in [
            ("a folder anyone may write", lambda: os.chmod(os.path.dirname(program), 0o777),
             b"%s may be written by other users" % os.path.dirname(program).encode()),
            ("a program anyone may write", lambda: os.chmod(program, 0o777),
             b"%s may be written by other users" % program.encode()),
            ("another user's program", lambda: os.chown(program, 65534, 65534),
             b"%s belongs to user nobody, not to root" % program.encode()),
        ]:
            with self.subTest(name):
                os.chmod(os.path.dirname(program), 0o755)
                os.chmod(program, 0o755)
                os.chown(program, 0, 0)
                self.write_env("KELVO_PROGRAM=%s\n" % program)
                change()
                for args in (["--check", "3"], ["3"]):
                    result = self.run_node(*args)
                    self.assertEqual(result.returncode, 1, result)
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(b"kelvo-node: the board's KELVO, %s, could be changed by "
                                  b"another user, who would then run code as root: " %
                                  program.encode() + said, result.stderr)
                self.assertEqual(self.comment(), b"old comment")
                self.assertFalse(os.path.exists(self.board.host("C:\\TEMP\\KELVO")))
                self.assertFalse(os.path.exists(marker))

    def test_a_script_whose_interpreter_another_user_could_change_is_refused(self):
        interpreter = os.path.join(self.board.scratch, "open", "sh")
        os.makedirs(os.path.dirname(interpreter))
        shutil.copy2("/bin/sh", interpreter)
        os.chmod(interpreter, 0o777)
        program = os.path.join(self.board.scratch, "kelvo")
        with open(program, "w") as f:
            f.write("#!%s\nexit 0\n" % interpreter)
        os.chmod(program, 0o755)
        self.write_env("KELVO_PROGRAM=%s\n" % program)
        result = self.run_node("3")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"the interpreter of the script %s: %s may be written by other users"
                      % (program.encode(), interpreter.encode()), result.stderr)


class LockWait(NodeCase):
    def test_a_run_that_waits_for_the_node_says_who_holds_it(self):
        folder = self.board.host("C:\\TEMP\\KELVO\\3")
        os.makedirs(folder, mode=0o700)
        lock = os.path.join(folder, ".kelvo-node.lock")
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        argv, env = self.argv("3")
        child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL)
        try:
            started = time.monotonic()
            # The line comes after a few seconds; one that never comes must not hang the test.
            ready, _, _ = select.select([child.stderr], [], [], 20)
            line = child.stderr.readline() if ready else b""
            waited = time.monotonic() - started
        finally:
            os.close(fd)
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0, (line, out, err))
        with open("/proc/self/comm") as f:
            me = f.read().strip()
        self.assertEqual(line.decode(), "kelvo-node: node 3: waiting for another run of the node: "
                         "%s is held by process %d (%s)\n" % (lock, os.getpid(), me))
        self.assertGreater(waited, 2)
        self.assertEqual(err, b"")
        self.assertEqual(self.comment(), PLAIN_TEMPLATE)


class WorkFolder(NodeCase):
    def test_a_node_without_a_work_folder_gets_nothing_made(self):
        shutil.rmtree(self.board.work_dir())
        before = self.board.tree()
        result = self.run_node("3")
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr,
                         b"kelvo-node: node 3: the node's work folder C:\\CD\\3 is missing, or user "
                         b"root may not list it: it is the CD-ROM temp path of CONFIG.RA plus the "
                         b"node; create it, or correct that path (kelvo-node --check 3 says "
                         b"more)\n")
        self.assertEqual(self.board.tree(), before)
        self.assertTrue(re.search(rb"C:\\CD\\3.* not found", self.run_node("--check", "3").stdout))


if __name__ == "__main__":
    unittest.main()


class NotTheBoardsUser(NodeCase):
    """A run as a user other than the board's (a setuid dosemu2 runs its unix programs as its
    own user) cannot stamp: the remedy leads to the board's user or to the bridge, never in a
    circle back to a folder the runner cannot make or a chown of the board's files."""

    def test_the_remedy_names_the_boards_user_and_the_bridge(self):
        board.skip_unless_other_user(self)
        board_uid = 65533  # the board's user; the run is board.OTHER_UID's
        banner_root = os.path.join(self.board.drive_c, "TEMP", "KELVO")
        os.makedirs(banner_root)
        for folder, _, files in os.walk(self.board.drive_c):
            os.chown(folder, board_uid, board_uid)
            os.chmod(folder, 0o755)
            for name in files:
                os.chown(os.path.join(folder, name), board_uid, board_uid)
        os.chmod(self.board.root, 0o755)
        os.chmod(self.board.scratch, 0o755)
        kelvo_node = board.other_user_program("kelvo-node")
        # An installed KELVO that every user may trust, for the cases past the program.
        installed = "KELVO_PROGRAM=%s\n" % board.other_user_program("kelvo")
        node_folder = os.path.join(banner_root, "3")
        cases = [
            ("the board's KELVO in the board user's tree", "", False, b"the board tree "),
            ("the banner folder is the board user's", installed, True, b"the banner folder "),
            ("the banner folder cannot be made", installed, False,
             b"cannot make the node's banner folder "),
        ]
        for name, extra, there, start in cases:
            with self.subTest(name):
                self.write_env(extra)
                if there and not os.path.isdir(node_folder):
                    os.mkdir(node_folder, 0o700)
                    os.chown(node_folder, board_uid, board_uid)
                if not there and os.path.isdir(node_folder):
                    os.rmdir(node_folder)
                argv, env = self.argv("3")
                result = subprocess.run(board.as_other_user_argv([kelvo_node, *argv[1:]]),
                                        env=env, capture_output=True, timeout=60,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith(b"kelvo-node: " + start), result.stderr)
                self.assertIn(b"a run can stamp only as the user that owns the board's files: "
                              b"run kelvo-node as uid 65533 (sudo -u #65533 kelvo-node 3)",
                              result.stderr)
                self.assertIn(b"call KELVO.COM from the download batch instead, with "
                              b"kelvo-bridge running as uid 65533", result.stderr)
                self.assertNotIn(b"remove it, and this wrapper makes it anew", result.stderr)
                self.assertNotIn(b"mkdir -m 0700", result.stderr)
                self.assertNotIn(b"chown nobody", result.stderr)
                self.assertEqual(self.comment(), b"old comment")


class UnderDosemu(NodeCase):
    """dosemu2's unix command shows what its program wrote only while the program runs, and
    one pass (about 1 KiB) after it ends: the program it started waits until what it and KELVO
    wrote could be shown. A parent named as dosemu2's is enough to be taken for it."""

    def sleeps_under(self, parent_name, *args):
        folder = os.path.join(self.board.scratch, "emulator")
        os.makedirs(folder, exist_ok=True)
        parent = os.path.join(folder, parent_name)
        if not os.path.exists(parent):
            shutil.copy2(os.path.realpath(shutil.which("python3")), parent)
        argv, env = self.argv(*args)
        trace = os.path.join(folder, parent_name + ".trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=nanosleep,clock_nanosleep", "-o",
                        trace, parent, "-c",
                        "import subprocess, sys; subprocess.run(sys.argv[1:])", *argv],
                       env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        with open(trace) as f:
            # The longest sleep asked for, in seconds.
            asked = [float(m.group(1)) + int(m.group(2)) / 1e9
                     for m in re.finditer(r"tv_sec=(\d+), tv_nsec=(\d+)", f.read())]
        return max(asked, default=0.0)

    def test_the_program_dosemu2_started_waits_for_its_output_to_be_shown(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is needed to see the wait")
        # Enough archives that the console lines pass one KiB.
        for number in range(60):
            self.board.make_small_zip("A%07d.ZIP" % number, comment=b"old comment")
        cases = [
            ("a run", ("3",)),
            ("the check", ("--check", "3")),
        ]
        for name, args in cases:
            with self.subTest(name):
                self.assertGreaterEqual(self.sleeps_under("dosemu2.bin", *args), 0.1)
                self.assertLess(self.sleeps_under("python3-host", *args), 0.1)
