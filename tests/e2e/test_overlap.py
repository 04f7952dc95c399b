"""Runs that overlap on one banner file: two runs of one node at once, and nodes that share
a temporary folder. Each run must put on every archive the banner made for that archive,
never one that another run composed meanwhile, and must wait for the other quietly."""

import concurrent.futures
import fcntl
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import board
from board import BANNER_DOS, BELL, OLD_COMMENT, TABLE_HEADER, TABLE_RULE, crlf_lines

TEMPLATE_HEAD = b"The Overlap Board"
DESC_TEMPLATE = crlf_lines(TEMPLATE_HEAD, b"#DESCRIPTION#", b"-- enjoy --")
PLAIN_TEMPLATE = crlf_lines(b"Uploaded to The Overlap Board")
RUN_TIMEOUT_S = 180
OTHER_UID = board.OTHER_UID
NOT_STAMPED = b" not stamped: "


def as_other_user(code, *args):
    """Starts a Python snippet as another user, who may not touch the board's files."""
    return subprocess.Popen(board.as_other_user_argv([sys.executable, "-c", code] + list(args)))


# Keeps renaming a file of its own onto the banner file's name, as a user who wants their
# text on the board's archives would.
RENAMER = r"""
import os, sys, time
folder = sys.argv[1]
n = 0
end = time.time() + float(sys.argv[2])
while time.time() < end:
    n += 1
    own = os.path.join(folder, "mine%d" % n)
    try:
        with open(own, "wb") as f:
            f.write(b"THEIR TEXT\r\n")
        os.rename(own, os.path.join(folder, "BANNER$$.TMP"))
    except OSError:
        pass
"""

# Takes a shared lock on a folder and keeps it, as any user who may read the folder can.
LOCKER = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_SH)
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
"""


def described(node, name):
    """The description line of an archive: it names the node and the archive, so that a
    banner put on the wrong archive shows."""
    return b"%s  node %s's upload" % (name.encode(), node.encode())


class Overlap(board.Check):
    def make_board(self, nodes, per_node):
        """A board whose nodes all have TEMP=C:\\TEMP. Every archive but each fifth has an
        entry of its own in its node's list; those five get the plain banner. Returns node ->
        [(name, host path, expected comment)]."""
        b = board.Board(node=nodes[0])
        self.addCleanup(b.cleanup)
        b.write_config()
        b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
        self.board = b
        archives = {}
        for node in nodes:
            work = b.host("C:\\CD\\" + node)
            os.makedirs(work, exist_ok=True)
            names = ["N%sA%03d.ZIP" % (node, i) for i in range(per_node)]
            entries = []
            archives[node] = []
            for i, name in enumerate(names):
                path = b.make_small_zip(name, comment=OLD_COMMENT, folder=work)
                if i % 5 == 4:
                    expected = PLAIN_TEMPLATE
                else:
                    line = described(node, name)
                    entries.append(line)
                    expected = crlf_lines(TEMPLATE_HEAD, TABLE_HEADER, TABLE_RULE, b" " + line,
                                          b"-- enjoy --")
                archives[node].append((name, path, expected))
            b.write("C:\\RA\\FID\\FILE_ID." + node, crlf_lines(*entries))
        return archives

    def run_together(self, nodes):
        """Starts one run per item of nodes (a node may stand twice) at the same moment."""
        def run(node):
            return self.board.run(args=[node], timeout_s=RUN_TIMEOUT_S)

        with concurrent.futures.ThreadPoolExecutor(len(nodes)) as pool:
            return list(pool.map(run, nodes))

    def check(self, archives, nodes, results):
        for node, result in zip(nodes, results):
            with self.subTest(run_of_node=node):
                self.assert_orderly(result)
                self.assertEqual(result.stderr, b"", result)
                # Waiting for another run's banner file sounds nothing.
                self.assertNotIn(BELL, result.console)
                # In the order of the directory, which the other run's archiver may change.
                self.assertEqual(sorted(board.console_names(result.console)),
                                 sorted(name.encode() for name, _, _ in archives[node]))
        self.assertFalse(self.board.exists(BANNER_DOS))
        self.assertEqual(os.listdir(self.board.host("C:\\TEMP")), [])
        for node, node_archives in archives.items():
            with open(self.board.log_host("RA%s.LOG" % node), "rb") as f:
                logged = board.logged_paths(f.read())
            runs = nodes.count(node)
            self.assertEqual(
                sorted(logged),
                sorted(b"C:\\CD\\%s\\%s" % (node.encode(), name.encode())
                       for name, _, _ in node_archives for _ in range(runs)))
            for name, path, expected in node_archives:
                with self.subTest(archive=name):
                    self.assert_comment(path, expected)

    def test_two_runs_of_one_node_at_once(self):
        # A run started by hand while the cron run of the same node is still going.
        nodes = ["1", "1"]
        archives = self.make_board(["1"], 40)
        self.check(archives, nodes, self.run_together(nodes))

    def test_two_nodes_that_share_a_temporary_folder(self):
        nodes = ["1", "2"]
        archives = self.make_board(nodes, 25)
        self.check(archives, nodes, self.run_together(nodes))

    def test_eight_nodes_that_share_a_temporary_folder(self):
        nodes = [str(n) for n in range(1, 9)]
        archives = self.make_board(nodes, 25)
        self.check(archives, nodes, self.run_together(nodes))

    def stamped_or_left_alone(self, archives, results):
        """Every archive has its own banner, or its old comment and a line that says so."""
        said = b"".join(r.stderr for r in results)
        for node, node_archives in archives.items():
            for name, path, expected in node_archives:
                with self.subTest(archive=name):
                    comment = board.zip_comment(path)
                    self.assertIn(comment, (expected, OLD_COMMENT))
                    line = b"KELVO: C:\\CD\\%s\\%s not stamped: " % (node.encode(), name.encode())
                    self.assertEqual(comment == OLD_COMMENT, line in said, said)
        # Every line, the run's and the interpreter's, names the archive it is about.
        for line in said.splitlines():
            self.assertIn(b"C:\\CD\\", line)

    def share_the_board_with_another_user(self):
        for folder in (self.board.root, self.board.drive_c):
            os.chmod(folder, 0o755)
        os.chmod(self.board.host("C:\\TEMP"), 0o1777)

    def test_a_banner_folder_another_user_made_is_refused(self):
        board.skip_unless_other_user(self)
        archives = self.make_board(["1"], 20)
        self.share_the_board_with_another_user()
        for mode in (0o777, 0o1777):
            with self.subTest(mode=oct(mode)):
                dos_folder = "C:\\TEMP\\K%o" % mode
                folder = self.board.host(dos_folder)
                subprocess.run(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                                "--clear-groups", "mkdir", "-m", oct(mode)[2:], folder], check=True)
                self.addCleanup(shutil.rmtree, folder, True)
                renamer = as_other_user(RENAMER, folder, "30")
                try:
                    env = {"KELVOTMP": dos_folder}
                    result = self.board.run(args=["1"], env=env, timeout_s=RUN_TIMEOUT_S)
                    check = self.board.run(args=["--check", "1"], env=env)
                finally:
                    renamer.kill()
                    renamer.wait()
                self.assert_orderly(result)
                lines = result.stderr.splitlines()
                # Said once, then one line for each archive.
                self.assertEqual(sum(line.startswith(b"KELVO: the folder of the banner file") for line in lines),
                                 1, result.stderr)
                self.assertIn(b"belongs to user nobody, not to root", lines[0])
                self.assertEqual(len(lines), 1 + len(archives["1"]), result.stderr)
                self.assertEqual(len(board.console_names(result.console)), len(archives["1"]))
                for name, path, _ in archives["1"]:
                    self.assertEqual(board.zip_comment(path), OLD_COMMENT, name)
                self.assertEqual(check.exit_code, 1, check)
                self.assertIn(b"error: another user could replace the banner file", check.stdout)

    def test_no_other_user_can_make_a_run_wait(self):
        board.skip_unless_other_user(self)
        # Anybody may read a shared C:\TEMP, and so lock it.
        archives = self.make_board(["1"], 5)
        self.share_the_board_with_another_user()
        locker = as_other_user(LOCKER, self.board.host("C:\\TEMP"), "120")
        self.addCleanup(locker.wait)
        self.addCleanup(locker.kill)
        time.sleep(0.5)
        # Far less than the lock is kept: a run that waited for it would be killed.
        results = [self.board.run(args=["1"], timeout_s=30)]
        self.assert_orderly(results[0])
        self.assertEqual(results[0].stderr, b"", results[0])
        for name, path, expected in archives["1"]:
            self.assert_comment(path, expected)

    def test_a_long_wait_is_said_once_with_the_holder(self):
        archives = self.make_board(["1"], 2)
        lock = os.open(self.board.host("C:\\TEMP\\.kelvo-hold.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        threading.Timer(11.5, fcntl.flock, (lock, fcntl.LOCK_UN)).start()
        result = self.board.run(args=["1"], timeout_s=RUN_TIMEOUT_S)
        self.assert_orderly(result)
        self.assertRegex(result.stderr.decode(),
                         r"^KELVO: waiting for the banner file C:\\TEMP\\BANNER\$\$\.TMP: \S+"
                         r"/\.kelvo-hold\.lock is held by process %d \(python3?[^)]*\)\n$"
                         % os.getpid())
        for name, path, expected in archives["1"]:
            self.assert_comment(path, expected)

    def test_a_banner_file_replaced_meanwhile_is_never_read(self):
        # A program of the board's own user keeps putting its file at the banner file's name.
        archives = self.make_board(["1"], 50)
        renamer = subprocess.Popen([sys.executable, "-c", RENAMER, self.board.host("C:\\TEMP"),
                                    "60"])
        try:
            results = self.run_together(["1"])
        finally:
            renamer.kill()
            renamer.wait()
        self.assert_orderly(results[0])
        self.stamped_or_left_alone(archives, results)

    def test_a_banner_folder_replaced_during_eight_runs_mixes_nothing(self):
        nodes = [str(n) for n in range(1, 9)]
        archives = self.make_board(nodes, 50)
        shared = self.board.host("C:\\TEMP\\SHARED")
        os.mkdir(shared)
        stop = threading.Event()

        def replace_the_folder():
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    os.rename(shared, "%s.%d" % (shared, n))
                    os.mkdir(shared)
                except OSError:
                    pass
                time.sleep(0.003)

        replacer = threading.Thread(target=replace_the_folder)
        replacer.start()
        try:
            def run(node):
                return self.board.run(args=[node], env={"TEMP": "C:\\TEMP\\SHARED"},
                                      timeout_s=RUN_TIMEOUT_S)

            with concurrent.futures.ThreadPoolExecutor(len(nodes)) as pool:
                results = list(pool.map(run, nodes))
        finally:
            stop.set()
            replacer.join()
        for result in results:
            self.assert_orderly(result)
        self.stamped_or_left_alone(archives, results)

    def test_a_banner_file_left_by_a_run_that_was_killed_is_replaced(self):
        # Nobody holds it any more: the run must neither wait for it nor use its text.
        archives = self.make_board(["1"], 3)
        self.board.write(BANNER_DOS, b"left from a killed run\r\n")
        self.check(archives, ["1"], self.run_together(["1"]))


class ChildVariables(board.Check):
    """What a run passes to its children is its own: a value inherited from further up, or
    set in a settings file, steers neither the run nor a helper started by somebody else."""

    def setUp(self):
        self.board = self.new_board(plain=PLAIN_TEMPLATE)
        self.utils = self.board.make_small_zip("UTILS.ZIP", comment=OLD_COMMENT)
        self.other = self.board.make_small_zip("other.zip", comment=OLD_COMMENT)

    def forged(self, pid):
        """Every variable a run passes, each pointing elsewhere: the held name at other.zip,
        the banner file at a file that is not there."""
        folder = os.path.dirname(self.other)
        prefix = "" if pid is None else "%d:" % pid
        # What a run found for its children: UTILS.ZIP as leading to other.zip, with that
        # file's own identity, so that only the pid can tell it from the run's own.
        info = os.lstat(self.other)
        key = "C:\\CD\\3\\UTILS.ZIP"
        kept = "%d,%d,%d,%d,%d,%s%s" % (info.st_dev, info.st_ino, info.st_mode & 0o170000,
                                        len(key), len(os.fsencode(self.other)), key, self.other)
        return {"KELVO_HELD_NAME": "%sUTILS.ZIP:%s/other.zip" % (prefix, folder),
                "KELVO_HELD_FILE": "%s1:1" % prefix,
                "KELVO_KEPT_PATHS": prefix + kept}

    def run_through_a_shell(self, argv, env, stdin=b""):
        """Runs argv as a shell's child, so that the values come from further up."""
        return subprocess.run(["/bin/sh", "-c", '"$0" "$@"; exit $?'] + argv, input=stdin,
                              env=self.board.environment(env), capture_output=True, timeout=30)

    def test_a_helper_started_by_another_process_takes_no_forged_value(self):
        # The test's own pid is what a caller up the chain could put there.
        for pid in (None, os.getpid(), 1):
            with self.subTest(pid=pid):
                env = self.forged(pid)
                archiver = self.board.host("C:\\KELVO\\PKZIP.EXE")
                result = self.run_through_a_shell([archiver, "-Z", "C:\\CD\\3\\UTILS.ZIP"], env,
                                                  stdin=b"NEW\r\n")
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(board.zip_comment(self.utils), b"NEW\r\n")
                self.assertEqual(board.zip_comment(self.other), OLD_COMMENT)
                banner = self.board.write("C:\\TEMP\\IN.TXT", b"from the file\r\n")
                interpreter = self.board.host("C:\\KELVO\\COMMAND.COM")
                result = self.run_through_a_shell(
                    [interpreter, "/CC:\\KELVO\\PKZIP.EXE -Z C:\\CD\\3\\UTILS.ZIP <C:\\TEMP\\IN.TXT"], env)
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(board.zip_comment(self.utils), b"from the file\r\n")
                self.assertEqual(board.zip_comment(self.other), OLD_COMMENT)
                os.unlink(banner)
                board.set_zip_comment(self.utils, OLD_COMMENT)

    def test_a_run_drops_what_it_inherited(self):
        # Even a value that names the run's own parent, as a settings file could.
        for pid in (None, os.getpid()):
            with self.subTest(pid=pid):
                # CONFIG.RA held as a file that is not there.
                env = self.forged(pid)
                env["KELVO_HELD_NAME"] = "%sCONFIG.RA:%s/NONE" % (
                    "" if pid is None else "%d:" % pid, self.board.host("C:\\RA"))
                check = self.board.run(args=["--check"], env=env)
                config_line = check.stdout.split(b"CONFIG.RA       ", 1)[1].split(b"\n")[0]
                self.assertIn(b": found", config_line, check.stdout)
                result = self.board.run(env=env)
                self.assert_orderly(result)
                self.assertEqual(result.stderr, b"", result)
                self.assert_comment(self.utils, PLAIN_TEMPLATE)
                self.assert_comment(self.other, PLAIN_TEMPLATE)
                for path in (self.utils, self.other):
                    board.set_zip_comment(path, OLD_COMMENT)


class NodeBannerFolder(board.Check):
    """kelvo-node keeps the node's banner folder to the board's user, and passes no child
    variable of KELVO's from its settings file."""

    def setUp(self):
        self.board = self.new_board(plain=PLAIN_TEMPLATE)
        self.archive = self.board.make_small_zip("FOO.ZIP", comment=OLD_COMMENT)
        self.folder = self.board.host("C:\\TEMP\\KELVO\\3")
        os.makedirs(os.path.dirname(self.folder))
        self.env_file = os.path.join(self.board.scratch, "board.env")
        self.write_env()

    def write_env(self, extra=""):
        self.board.write_node_settings(self.env_file, extra)

    def run_node(self, *options, umask=0o022):
        env = {"PATH": "/usr/bin:/bin", "KELVO_BOARD_ENV": self.env_file, "HOME": "/"}
        return subprocess.run([os.path.join(board.bin_dir(), "kelvo-node"), *options, "3"], env=env,
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                              preexec_fn=lambda: os.umask(umask))

    def test_folders_it_makes_under_a_group_writable_umask_are_safe(self):
        # A board user's umask of 002 must not give the folders on the way group write,
        # which would make the run refuse the banner folder.
        root = os.path.dirname(self.folder)
        os.rmdir(root)
        result = self.run_node(umask=0o002)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(os.stat(root).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)
        self.assert_comment(self.archive, PLAIN_TEMPLATE)

    def test_a_folder_of_its_own_is_made_private_and_another_users_refused(self):
        os.mkdir(self.folder, 0o777)
        os.chmod(self.folder, 0o777)
        result = self.run_node()
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(os.stat(self.folder).st_mode & 0o7777, 0o700)
        self.assert_comment(self.archive, PLAIN_TEMPLATE)

        board.set_zip_comment(self.archive, OLD_COMMENT)
        os.chown(self.folder, OTHER_UID, OTHER_UID)
        result = self.run_node()
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"belongs to nobody", result.stderr)
        self.assertEqual(board.zip_comment(self.archive), OLD_COMMENT)

    def test_no_child_variable_passes_from_the_settings_file(self):
        dump = os.path.join(self.board.scratch, "env.txt")
        program = os.path.join(self.board.scratch, "show-env")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n/usr/bin/env > %s\n" % dump)
        os.chmod(program, 0o755)
        self.write_env("KELVO_PROGRAM=%s\nKELVO_HELD_NAME=CONFIG.RA:/tmp/NONE\n"
                       "KELVO_HELD_FILE=1:1\n" % program)
        # The stand-in tells the wrapper nothing of its run: its own exit code is what counts.
        result = self.run_node("--kelvo-status")
        self.assertEqual(result.returncode, 0, result)
        with open(dump) as f:
            passed = f.read()
        self.assertIn("RA=C:\\RA", passed)
        self.assertNotIn("KELVO_HELD_", passed)


if __name__ == "__main__":
    unittest.main()
