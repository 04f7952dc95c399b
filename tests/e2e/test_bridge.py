"""kelvo-bridge alone, with the host standing in for KELVO.COM: requests written in the request
folder as DOS writes them, answers read as DOS reads them. The DOS side itself is tested in a
real DOSBox by test_dosbox."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import board

PLAIN_TEMPLATE = b"Downloaded from the Test Board\r\n"
ANSWER_TIMEOUT_S = 20
REQUEST_FOLDER_DOS = "C:\\KELVO\\BRIDGE"


def ready_board(nodes=("3",)):
    """A board whose nodes each have FOO.ZIP in their work folder, a board.env for
    kelvo-node, and an empty request folder that only the board's user may write."""
    b = board.Board(nodes[0])
    b.write_config()
    b.write_templates(plain=PLAIN_TEMPLATE, desc=PLAIN_TEMPLATE)
    for node in nodes:
        os.makedirs(b.host("C:\\CD\\" + node), exist_ok=True)
        b.make_zip("FOO.ZIP", comment=b"old comment", folder=b.host("C:\\CD\\" + node))
    os.makedirs(b.host(REQUEST_FOLDER_DOS), mode=0o770)
    b.env_file = os.path.join(b.scratch, "board.env")
    with open(b.env_file, "w") as f:
        f.write("DOSDRIVE_C=%s\nRA=C:\\RA\nPATH=C:\\KELVO\nCOMSPEC=C:\\KELVO\\COMMAND.COM\n"
                "KELVO_BANNER_ROOT=C:\\TEMP\\KELVO\n" % b.drive_c)
    return b


def comment_of(b, node):
    return board.zip_comment(os.path.join(b.host("C:\\CD\\" + node), "FOO.ZIP"))


class Service:
    """kelvo-bridge serving a board's request folder, its log lines collected as they come."""

    def __init__(self, b, kelvo_node=None):
        self.board = b
        self.folder = b.host(REQUEST_FOLDER_DOS)
        self.kelvo_node = kelvo_node
        self.process = None
        self.lines = []
        self.reader = None

    def start(self):
        """As the unit starts it: its UMask and KELVO_BOARD_ENV."""
        env = {"PATH": "/usr/bin:/bin", "HOME": "/", "KELVO_BOARD_ENV": self.board.env_file}
        for name in board.PASSED_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        command = [os.path.join(board.bin_dir(), "kelvo-bridge")]
        if self.kelvo_node:
            command += ["--kelvo-node", self.kelvo_node]
        self.lines = []
        self.process = subprocess.Popen(
            command + [self.folder], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, umask=0o007)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for_log(b"watching ")
        return self

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)

    def wait_for_log(self, text, timeout_s=ANSWER_TIMEOUT_S):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return
            if self.process.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.01)
        raise AssertionError("the service never logged %r; it logged %r" % (text, self.lines))

    def stop(self, sig=signal.SIGTERM):
        """SIGTERM, as systemd stops it; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        code = self.process.wait(timeout=30)
        self.reader.join(timeout=10)
        self.process.stderr.close()
        return code

    def listing(self, expected, timeout_s=5):
        """The folder's names once they are `expected` (the service tidies up just after an
        answer is read), or what they are at the end of the time."""
        deadline = time.monotonic() + timeout_s
        while True:
            names = sorted(os.listdir(self.folder))
            if names == sorted(expected) or time.monotonic() > deadline:
                return names
            time.sleep(0.01)

    # What KELVO.COM does, from the host.

    def request(self, node, request_id, name=None):
        path = os.path.join(self.folder, name or node + ".REQ")
        with open(path, "wb") as f:
            f.write(request_id + b"\r\n")

    def answer(self, name, request_id, timeout_s=ANSWER_TIMEOUT_S, keep=False):
        """(exit code, the lines after the first) of the answer that carries request_id,
        waiting for it; an answer with another id is passed over, as KELVO.COM does, and its
        own is deleted once read, as KELVO.COM does, unless `keep`."""
        path = os.path.join(self.folder, name)
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except (FileNotFoundError, IsADirectoryError):
                data = b""
            first, _, rest = data.partition(b"\r\n")
            match = re.fullmatch(rb"(\S+) (\d{1,3})", first)
            if match and match.group(1) == request_id:
                if not keep:
                    os.remove(path)
                return int(match.group(2)), board.split_crlf(rest)
            if time.monotonic() >= deadline:
                break
            time.sleep(0.005)
        raise AssertionError("no answer %s for %r; the service logged %r"
                             % (name, request_id, self.lines))


class Bridge(unittest.TestCase):
    def serve(self, b):
        service = Service(b).start()
        self.addCleanup(service.stop)
        return service

    def new_board(self, nodes=("3",)):
        b = ready_board(nodes)
        self.addCleanup(b.cleanup)
        return b

    def hold_node(self, b, node):
        """Holds the node's lock as a run of it under way does, until released."""
        folder = b.host("C:\\TEMP\\KELVO\\" + node)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd = os.open(os.path.join(folder, ".kelvo-node.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_a_run_that_would_outlast_the_wait_is_stopped_and_answered(self):
        # KELVO.COM waits 2 s here: a run still under way after that would change the
        # archives while the board sends them, so the service stops it first and says so.
        b = self.new_board()
        fd = self.hold_node(b, "3")  # the run waits for the node's lock, as behind a slow run
        service = self.serve(b)
        started = time.monotonic()
        service.request("3", b"AB12 2")
        code, lines = service.answer("3.ANS", b"AB12")
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(code, 128 + signal.SIGTERM, lines)
        self.assertIn(b"kelvo-bridge: the run was stopped: KELVO.COM waits 2 s (KELVOWAIT), and "
                      b"a run after that would change the archives while the board sends them",
                      lines)
        os.close(fd)
        time.sleep(1.0)
        self.assertEqual(comment_of(b, "3"), b"old comment")

    def test_a_request_runs_the_node_and_the_answer_holds_its_lines_and_code(self):
        b = self.new_board()
        # Written while no service ran: taken when it starts.
        service = Service(b)
        service.request("3", b"0A1B2C3D4E5F")
        service.start()
        self.addCleanup(service.stop)
        code, lines = service.answer("3.ANS", b"0A1B2C3D4E5F")
        self.assertEqual(code, 0)
        self.assertEqual(lines, [b"", board.BANNER_LINE, b"KELVO : FOO.ZIP"])
        self.assertEqual(comment_of(b, "3"), PLAIN_TEMPLATE)
        # The request is gone, the answer read; nothing of the service's own is left.
        self.assertEqual(service.listing([]), [])

    def test_the_answer_carries_the_runs_own_exit_code_and_error_lines(self):
        cases = [
            # The log's folder is missing: KELVO stops with the DOS code.
            ("a failed step", "C:\\NOLOG\\RA*N.LOG", None, 3,
             [rb"Runtime error 003 at \S+\."]),
            # The template is missing: the archive is left alone, with a line why.
            ("an archive not stamped", "C:\\RA\\RA*N.LOG", "C:\\KELVO\\KELVO.ASC", 0,
             [rb"KELVO : FOO.ZIP", rb"KELVO: C:\\CD\\3\\FOO.ZIP not stamped: .*KELVO.ASC.*"]),
        ]
        for name, log_path, remove, code, patterns in cases:
            with self.subTest(name):
                b = self.new_board()
                b.write_config(log_path=log_path)
                if remove:
                    os.remove(b.host(remove))
                service = self.serve(b)
                service.request("3", b"77")
                got, lines = service.answer("3.ANS", b"77")
                self.assertEqual(got, code, lines)
                for pattern in patterns:
                    self.assertTrue(any(re.fullmatch(pattern, line) for line in lines),
                                    (pattern, lines))
                self.assertEqual(comment_of(b, "3"), b"old comment")

    def test_two_nodes_run_at_once(self):
        b = self.new_board(("3", "4"))
        service = self.serve(b)
        held = self.hold_node(b, "3")
        try:
            service.request("3", b"THREE")
            service.wait_for_log(b"node 3: request THREE taken")
            # Node 3 waits for its lock; node 4 is answered meanwhile.
            service.request("4", b"FOUR")
            self.assertEqual(service.answer("4.ANS", b"FOUR")[0], 0)
            self.assertEqual(comment_of(b, "4"), PLAIN_TEMPLATE)
            self.assertFalse(os.path.exists(os.path.join(service.folder, "3.ANS")))
        finally:
            os.close(held)
        self.assertEqual(service.answer("3.ANS", b"THREE")[0], 0)
        self.assertEqual(comment_of(b, "3"), PLAIN_TEMPLATE)

    def test_a_request_of_a_node_waits_until_the_answer_before_it_is_read(self):
        b = self.new_board()
        folder = b.host(REQUEST_FOLDER_DOS)
        # An answer left from before, that no request is recorded for: gone at start.
        with open(os.path.join(folder, "3.ANS"), "wb") as f:
            f.write(b"OLD 0\r\nKELVO : OLD.ZIP\r\n")
        service = self.serve(b)
        self.assertEqual(service.listing([]), [])
        held = self.hold_node(b, "3")
        try:
            service.request("3", b"FIRST 20")
            service.wait_for_log(b"request FIRST taken")
            # A second request of the node while the first runs.
            service.request("3", b"SECOND 20")
        finally:
            os.close(held)
        self.assertEqual(service.answer("3.ANS", b"FIRST", keep=True)[0], 0)
        # Its KELVO.COM has not read the first answer yet: the second is not run, for its
        # start or its answer would take the first's place.
        time.sleep(0.5)
        self.assertEqual(service.answer("3.ANS", b"FIRST", timeout_s=0, keep=True)[0], 0)
        self.assertFalse(any(b"request SECOND taken" in line for line in service.lines))
        os.remove(os.path.join(folder, "3.ANS"))  # read, as KELVO.COM deletes it
        self.assertEqual(service.answer("3.ANS", b"SECOND")[0], 0)
        self.assertEqual(service.listing([]), [])

    def test_an_answer_not_read_while_its_writer_waits_is_removed(self):
        b = self.new_board()
        service = self.serve(b)
        service.request("3", b"GONE 2")
        service.wait_for_log(b"answered in 3.ANS")
        service.answer("3.ANS", b"GONE", timeout_s=0, keep=True)
        service.wait_for_log(b"3.ANS: not read by KELVO.COM while it waited, removed")
        self.assertEqual(service.listing([]), [])

    def test_bad_requests_are_answered_with_an_error_line_and_code_1(self):
        not_a_request = (b"not a request: one line of 1 to 32 letters or digits, and the "
                         b"seconds KELVO.COM waits, was expected")
        cases = [
            # (what, request file name, how it is made, answer name, line)
            ("a node that is no DOS node", "A-B.REQ", b"FF", "A-B.ANS",
             b"kelvo-bridge: A-B.REQ: a node is 1 to 8 letters or digits"),
            ("a node that is a DOS device", "nul.REQ", b"FF", "NUL.ANS",
             b"kelvo-bridge: nul.REQ: the node NUL is a DOS device name, which no folder "
             b"may have"),
            ("no request id", "5.REQ", b"run /bin/sh", "5.ANS",
             b"kelvo-bridge: 5.REQ: " + not_a_request),
            ("an empty request", "6.REQ", b"", "6.ANS", b"kelvo-bridge: 6.REQ: " + not_a_request),
            ("a FIFO", "7.REQ", "fifo", "7.ANS", b"kelvo-bridge: 7.REQ: not a regular file"),
            ("a symlink moved in", "8.REQ", "symlink moved", "8.ANS",
             b"kelvo-bridge: 8.REQ: not a regular file"),
            # Made in place: whole at once, with no close to wait for.
            ("a symlink", "9.REQ", "symlink", "9.ANS", b"kelvo-bridge: 9.REQ: not a regular file"),
            ("a folder", "1.REQ", "folder", "1.ANS", b"kelvo-bridge: 1.REQ: not a regular file"),
        ]
        b = self.new_board(("3", "1"))
        service = self.serve(b)
        for what, name, content, answer, line in cases:
            with self.subTest(what):
                path = os.path.join(service.folder, name)
                if content == "fifo":
                    os.mkfifo(path + ".new")
                    os.rename(path + ".new", path)
                elif content == "symlink moved":
                    os.symlink(b.host("C:\\RA\\CONFIG.RA"), path + ".new")
                    os.rename(path + ".new", path)
                elif content == "symlink":
                    os.symlink(b.host("C:\\RA\\CONFIG.RA"), path)
                elif content == "folder":
                    os.mkdir(path)
                else:
                    with open(path, "wb") as f:
                        f.write(content)
                request_id = b"FF" if content == b"FF" else b"-"
                self.assertEqual(service.answer(answer, request_id, timeout_s=5), (1, [line]))
                self.assertFalse(os.path.lexists(path))
        # A folder of the request's name blocks nothing: node 1 is served after it.
        service.request("1", b"AFTER 20")
        self.assertEqual(service.answer("1.ANS", b"AFTER")[0], 0)
        self.assertEqual(comment_of(b, "3"), b"old comment")
        self.assertEqual(os.stat(b.host("C:\\RA\\CONFIG.RA")).st_size, board.CONFIG_SIZE)
        self.assertEqual(service.listing([]), [])

    def test_names_that_are_not_the_services_are_left_alone(self):
        b = self.new_board()
        service = self.serve(b)
        forged = b"kelvo-bridge: node 3: request X: exit code 0 after 1.0 ms, answered in 3.ANS"
        names = ["NINELETTR.REQ", ".3.REQ", "3.REQ.txt", "3.req.new",
                 os.fsdecode(b"3\n" + forged + b"\n.REQ")]
        for name in names:
            with open(os.path.join(service.folder, name), "wb") as f:
                f.write(b"X 20\r\n")
        service.request("3", b"REAL 20")
        self.assertEqual(service.answer("3.ANS", b"REAL")[0], 0)
        self.assertEqual(service.listing(names), sorted(names))
        # No name makes a line of the journal.
        self.assertFalse(any(line.startswith(forged) for line in service.lines), service.lines)

    def test_a_lock_that_a_stopped_kelvo_com_left_is_removed(self):
        # KELVO.COM holds NODE.LCK for the milliseconds it makes its request; one left by a
        # DOSBox killed meanwhile would keep every later call of the node waiting.
        b = self.new_board()
        service = self.serve(b)
        lock = os.path.join(service.folder, "3.LCK")
        os.mkdir(lock)
        time.sleep(1)
        self.assertTrue(os.path.isdir(lock))
        service.wait_for_log(b"3.LCK: left by a KELVO.COM that was stopped while it made its "
                             b"request, removed", timeout_s=15)
        self.assertFalse(os.path.lexists(lock))

    def test_a_link_made_in_the_folder_is_taken_at_once(self):
        b = self.new_board()
        service = self.serve(b)
        written = os.path.join(b.scratch, "request")
        with open(written, "wb") as f:
            f.write(b"LINKED 20\r\n")
        os.link(written, os.path.join(service.folder, "3.REQ"))
        self.assertEqual(service.answer("3.ANS", b"LINKED", timeout_s=5)[0], 0)
        self.assertEqual(comment_of(b, "3"), PLAIN_TEMPLATE)
        # A folder of the answer's name does not keep the answer out.
        os.mkdir(os.path.join(service.folder, "3.ANS"))
        service.request("3", b"AGAIN 20")
        self.assertEqual(service.answer("3.ANS", b"AGAIN", timeout_s=5)[0], 0)
        self.assertEqual(service.listing([]), [])

    def test_a_start_runs_again_only_what_its_writer_still_waits_for(self):
        # (what, the request's name as the service left it, its line, is it run)
        now_ms = int(time.time() * 1000)
        cases = [
            ("taken and not answered", ".kelvo-bridge-3.REQ.%d.taken" % (now_ms - 1000),
             b"AGAIN 20", True),
            ("taken, and its writer has stopped waiting",
             ".kelvo-bridge-3.REQ.%d.taken" % (now_ms - 25000), b"LATE 20", False),
            # Written while the service was down: the wait counts from the writing.
            ("written 3 s ago, with a wait of 2 s", "3.REQ", b"WAITED 2", False),
            ("written 3 s ago, with a wait of 20 s", "3.REQ", b"WAITED 20", True),
        ]
        for what, name, line, run in cases:
            with self.subTest(what):
                b = self.new_board()
                folder = b.host(REQUEST_FOLDER_DOS)
                with open(os.path.join(folder, ".kelvo-bridge-3.ANS.tmp"), "wb") as f:
                    f.write(b"half an ans")
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(line + b"\r\n")
                if not name.startswith("."):
                    time.sleep(3)
                service = self.serve(b)
                request_id = line.split(b" ")[0]
                if run:
                    self.assertEqual(service.answer("3.ANS", request_id)[0], 0)
                    self.assertEqual(comment_of(b, "3"), PLAIN_TEMPLATE)
                else:
                    time.sleep(0.5)
                    self.assertEqual(comment_of(b, "3"), b"old comment")
                self.assertEqual(service.listing([]), [])
                service.stop()

    def test_a_flood_of_requests_is_bounded_and_a_real_node_is_served(self):
        b = self.new_board()
        service = self.serve(b)
        # Made-up nodes: a half whose writers wait 2 s, a half that say they wait an hour.
        for i in range(300):
            with open(os.path.join(service.folder, "J%d.REQ" % i), "wb") as f:
                f.write(b"JUNK %d\r\n" % (2 if i % 2 else 3600))
        started = time.monotonic()
        service.request("3", b"REAL 20")
        fds = []
        answered = []

        def watch_descriptors():
            while not answered:
                fds.append(len(os.listdir("/proc/%d/fd" % service.process.pid)))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch_descriptors, daemon=True)
        watcher.start()
        try:
            code, lines = service.answer("3.ANS", b"REAL")
        finally:
            answered.append(True)
            watcher.join()
        self.assertEqual(code, 0, lines)
        self.assertLess(time.monotonic() - started, 19)
        self.assertEqual(comment_of(b, "3"), PLAIN_TEMPLATE)
        self.assertLess(max(fds), 40)
        # Those whose writers gave up leave nothing behind: their answers no one read go.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            left = [n for n in os.listdir(service.folder)
                    if re.fullmatch(r"(\.kelvo-bridge-)?J\d*[13579]\..*", n)]
            if not left:
                break
            time.sleep(0.1)
        self.assertEqual(left, [])
        self.assertFalse(any(b"Too many open files" in line for line in service.lines))

    def test_sigterm_answers_the_run_under_way_then_ends(self):
        b = self.new_board()
        service = Service(b).start()
        held = self.hold_node(b, "3")
        service.request("3", b"LAST")
        service.wait_for_log(b"request LAST taken")
        service.process.send_signal(signal.SIGTERM)
        service.wait_for_log(b"stopping")
        os.close(held)
        self.assertEqual(service.stop(), 0)
        self.assertEqual(service.answer("3.ANS", b"LAST", timeout_s=1)[0], 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run as another user")
    def test_a_folder_other_users_may_write_and_a_wrong_user_are_refused_at_start(self):
        base = tempfile.mkdtemp(prefix="kelvo-bridge-start-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        folder = os.path.join(base, "BRIDGE")
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        cases = [
            # (what, how the folder is made, run as nobody, the message)
            ("every user may write it", ["chmod", "0777"], False,
             rb"the request folder \S+ is refused: only the board's user and group may write "
             rb"it: \S+ may be written by other users \(chmod o-w \S+, or chmod \+t where "
             rb"others must write there\)"),
            ("an ACL lets another user write it", ["setfacl", "-m", "u:nobody:rwx"], False,
             rb"the request folder \S+ is refused: .* may be written by user nobody, whom its "
             rb"ACL lets write \(setfacl -x u:nobody \S+.*\)"),
            ("another user owns it", ["chown", "daemon"], True,
             rb"the request folder \S+ is refused: .*\S+ belongs to user daemon, .*"),
            ("it is the board's and the service runs as root", ["chown", "nobody"], False,
             rb"refusing to run as root: the request folder \S+ belongs to nobody, and each "
             rb"run would be refused: run the service as that user \(User=nobody in its unit, "
             rb"or sudo -u nobody kelvo-bridge \S+\)"),
            ("the service's user may not write it", ["chmod", "0755"], True,
             rb"user nobody may not write the request folder \S+: run the service as the "
             rb"board's user, who runs the emulator \(User= in its unit\), or give the folder "
             rb"to nobody \(chown nobody \S+\)"),
        ]
        for what, change, as_nobody, message in cases:
            with self.subTest(what):
                shutil.rmtree(folder, True)
                os.mkdir(folder)
                os.chmod(folder, 0o2775 if as_nobody else 0o2770)
                subprocess.run(change + [folder], check=True, capture_output=True)
                if as_nobody:
                    board.skip_unless_other_user(self)
                program = (board.other_user_program("kelvo-bridge") if as_nobody
                           else os.path.join(board.bin_dir(), "kelvo-bridge"))
                result = subprocess.run(
                    (nobody if as_nobody else []) + [program, folder],
                    capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 1, result)
                self.assertRegex(result.stderr, b"^kelvo-bridge: " + message + b"\n$")


class Installed(unittest.TestCase):
    """cmake --install puts the service, its unit, its man page and KELVO.COM where the docs
    say, and the unit starts the installed service."""

    def test_install_layout(self):
        prefix = tempfile.mkdtemp(prefix="kelvo-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        build = os.path.dirname(os.path.abspath(board.bin_dir()))
        result = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(os.access(os.path.join(prefix, "bin", "kelvo-bridge"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "man", "man1",
                                                    "kelvo-bridge.1")))
        with open(os.path.join(prefix, "share", "kelvo", "KELVO.COM"), "rb") as f:
            program = f.read()
        with open(os.path.join(board.bin_dir(), "KELVO.COM"), "rb") as f:
            self.assertEqual(program, f.read())
        with open(os.path.join(prefix, "lib", "systemd", "system", "kelvo-bridge.service")) as f:
            unit = f.read()
        # The program by its full path under the prefix the build was made for.
        self.assertRegex(unit, r"\nExecStart=/\S*/bin/kelvo-bridge /\S+\n")
        self.assertRegex(unit, r"\nUser=\S+\n")
        self.assertRegex(unit, r"\nUMask=0007\n")
        # The user unit of the same name: run as the user who enables it, in that one's home.
        with open(os.path.join(prefix, "lib", "systemd", "user", "kelvo-bridge.service")) as f:
            user_unit = f.read()
        self.assertRegex(user_unit, r"\nExecStart=/\S*/bin/kelvo-bridge %h/\S+\n")
        self.assertNotIn("\nUser=", user_unit)
        self.assertRegex(user_unit, r"\nUMask=0007\n")
        self.assertRegex(user_unit, r"\nWantedBy=default.target\n")


if __name__ == "__main__":
    unittest.main()
