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

    def __init__(self, b):
        self.board = b
        self.folder = b.host(REQUEST_FOLDER_DOS)
        self.process = None
        self.lines = []
        self.reader = None

    def start(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": "/", "KELVO_BOARD_ENV": self.board.env_file}
        for name in board.PASSED_THROUGH:
            if name in os.environ:
                env[name] = os.environ[name]
        self.process = subprocess.Popen(
            [os.path.join(board.bin_dir(), "kelvo-bridge"), self.folder],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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

    def stop(self):
        """SIGTERM, as systemd stops it; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=30)
        self.reader.join(timeout=10)
        self.process.stderr.close()
        return code

    # What KELVO.COM does, from the host.

    def request(self, node, request_id, name=None):
        path = os.path.join(self.folder, name or node + ".REQ")
        with open(path, "wb") as f:
            f.write(request_id + b"\r\n")

    def answer(self, name, request_id, timeout_s=ANSWER_TIMEOUT_S):
        """(exit code, the lines after the first) of the answer that carries request_id,
        waiting for it; an answer with another id is passed over, as KELVO.COM does."""
        path = os.path.join(self.folder, name)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                data = b""
            first, _, rest = data.partition(b"\r\n")
            match = re.fullmatch(rb"(\S+) (\d{1,3})", first)
            if match and match.group(1) == request_id:
                return int(match.group(2)), board.split_crlf(rest)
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
        # The request is gone; nothing of the service's own is left in the folder.
        self.assertEqual(sorted(os.listdir(service.folder)), ["3.ANS"])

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

    def test_no_old_answer_is_left_for_a_request_to_take(self):
        b = self.new_board(("3", "4"))
        service = self.serve(b)
        answer = os.path.join(service.folder, "3.ANS")
        # An answer of an earlier request, left in place: gone before the run starts.
        with open(answer, "wb") as f:
            f.write(b"OLD 0\r\nKELVO : OLD.ZIP\r\n")
        held = self.hold_node(b, "3")
        try:
            service.request("3", b"FIRST")
            service.wait_for_log(b"request FIRST taken")
            self.assertFalse(os.path.exists(answer))
            # A second request of the node while the first runs: run after it, and its
            # answer is the one left in the end.
            service.request("3", b"SECOND")
            # And an empty one of a node that runs: it is still answered after the run.
            held_4 = self.hold_node(b, "4")
            service.request("4", b"BUSY")
            service.wait_for_log(b"request BUSY taken")
            open(os.path.join(service.folder, "4.REQ"), "wb").close()
            time.sleep(0.2)
            os.close(held_4)
        finally:
            os.close(held)
        service.wait_for_log(b"request FIRST: exit code 0")
        self.assertEqual(service.answer("3.ANS", b"SECOND")[0], 0)
        service.wait_for_log(b"request SECOND: exit code 0")
        self.assertEqual(service.answer("4.ANS", b"-")[0], 1)
        self.assertEqual(sorted(os.listdir(service.folder)), ["3.ANS", "4.ANS"])

    def test_bad_requests_are_answered_with_an_error_line_and_code_1(self):
        cases = [
            # (what, request file name, how it is made, answer name, line)
            ("a node that is no DOS node", "A-B.REQ", b"FF", "A-B.ANS",
             b"kelvo-bridge: A-B.REQ: a node is 1 to 8 letters or digits"),
            ("no request id", "5.REQ", b"run /bin/sh", "5.ANS",
             b"kelvo-bridge: 5.REQ: not a request: one line of 1 to 32 letters or digits, "
             b"and the seconds KELVO.COM waits, was expected"),
            ("an empty request", "6.REQ", b"", "6.ANS",
             b"kelvo-bridge: 6.REQ: not a request: one line of 1 to 32 letters or digits, "
             b"and the seconds KELVO.COM waits, was expected"),
            ("a FIFO", "7.REQ", "fifo", "7.ANS", b"kelvo-bridge: 7.REQ: not a regular file"),
            ("a symlink", "8.REQ", "symlink", "8.ANS", b"kelvo-bridge: 8.REQ: not a regular file"),
        ]
        b = self.new_board()
        service = self.serve(b)
        for what, name, content, answer, line in cases:
            with self.subTest(what):
                path = os.path.join(service.folder, name)
                if content == "fifo":
                    os.mkfifo(path + ".new")
                    os.rename(path + ".new", path)
                elif content == "symlink":
                    os.symlink(b.host("C:\\RA\\CONFIG.RA"), path + ".new")
                    os.rename(path + ".new", path)
                else:
                    with open(path, "wb") as f:
                        f.write(content)
                request_id = b"FF" if name == "A-B.REQ" else b"-"
                self.assertEqual(service.answer(answer, request_id), (1, [line]))
                self.assertFalse(os.path.lexists(path))
        # A name DOS cannot open has no answer: it is dropped, and the service says so.
        service.request("", b"1", name="NINELETTR.REQ")
        service.wait_for_log(b"NINELETTR.REQ: a node is 1 to 8 letters or digits; no DOS name")
        self.assertFalse(os.path.exists(os.path.join(service.folder, "NINELETTR.REQ")))
        self.assertEqual(comment_of(b, "3"), b"old comment")
        self.assertEqual(os.stat(b.host("C:\\RA\\CONFIG.RA")).st_size, board.CONFIG_SIZE)

    def test_a_start_clears_what_a_crash_left_and_runs_a_taken_request_again(self):
        b = self.new_board()
        folder = b.host(REQUEST_FOLDER_DOS)
        with open(os.path.join(folder, ".kelvo-bridge-3.ANS.tmp"), "wb") as f:
            f.write(b"half an ans")
        with open(os.path.join(folder, ".kelvo-bridge-3.REQ.taken"), "wb") as f:
            f.write(b"AGAIN\r\n")
        service = self.serve(b)
        self.assertEqual(service.answer("3.ANS", b"AGAIN")[0], 0)
        self.assertEqual(comment_of(b, "3"), PLAIN_TEMPLATE)
        self.assertEqual(sorted(os.listdir(folder)), ["3.ANS"])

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

    def test_a_folder_every_user_may_write_is_refused(self):
        b = self.new_board()
        folder = b.host(REQUEST_FOLDER_DOS)
        os.chmod(folder, 0o777)
        result = subprocess.run([os.path.join(board.bin_dir(), "kelvo-bridge"), folder],
                                capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"may be written by every user", result.stderr)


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


if __name__ == "__main__":
    unittest.main()
