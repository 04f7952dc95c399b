"""A board under a real DOSBox, run headless: its download batch calls KELVO.COM for the
node, kelvo-bridge runs the node on the host, and DOS copies the archives back afterwards, as
the board would before it sends them. What DOS printed is caught by redirecting inside DOS."""

import os
import re
import shutil
import subprocess
import threading
import time
import unittest

import board
import test_bridge

DOSBOX_TIMEOUT_S = 60
ARCHIVES = ["ALPHA.ZIP", "BETA.ZIP", "GAMMA.ZIP"]


def dosbox_conf(drive_c, batch_dos, cycles="auto"):
    """A DOSBox configuration that mounts drive_c as C:, runs the batch and ends."""
    return (
        "[sdl]\nfullscreen=false\n"
        "[cpu]\ncycles=%s\n"
        "[mixer]\nnosound=true\n"
        "[midi]\nmpu401=none\nmididevice=none\n"
        "[speaker]\npcspeaker=false\ntandy=off\n"
        "[autoexec]\n"
        'mount c "%s"\n'
        "c:\n"
        "call %s\n"
        "exit\n" % (cycles, drive_c, batch_dos)
    )


def dosbox_env(home):
    """Headless: no window, no sound; DOSBox's own files in a folder of the test's."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "SDL_VIDEODRIVER": "dummy",
           "SDL_AUDIODRIVER": "dummy"}
    if "TZ" in os.environ:
        env["TZ"] = os.environ["TZ"]
    return env


def start_dosbox(b, batch_lines, cycles="auto"):
    """Writes C:\\RUN.BAT (lines joined with CR LF) and starts DOSBox on the board; returns
    the process."""
    b.write("C:\\RUN.BAT", "".join(line + "\r\n" for line in ["@ECHO OFF"] + batch_lines))
    conf = os.path.join(b.scratch, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(dosbox_conf(b.drive_c, "C:\\RUN.BAT", cycles))
    home = os.path.join(b.scratch, "home")
    os.makedirs(home, exist_ok=True)
    return subprocess.Popen(["dosbox", "-noconsole", "-exit", "-conf", conf],
                            env=dosbox_env(home), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_dosbox(b, batch_lines, cycles="auto"):
    process = start_dosbox(b, batch_lines, cycles)
    try:
        process.wait(timeout=DOSBOX_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError("DOSBox did not end within %s s" % DOSBOX_TIMEOUT_S)


def errorlevel_lines(out_dos, tag="L"):
    """Batch lines that write the exact ERRORLEVEL to a file. IF ERRORLEVEL n holds for n or
    more, and DOSBox opens a line's redirection even when its IF fails: so a ladder from the
    top, one label per code."""
    lines = ["IF ERRORLEVEL %d GOTO %s%d" % (n, tag, n) for n in range(255, -1, -1)]
    for n in range(256):
        lines += [":%s%d" % (tag, n), "ECHO %d> %s" % (n, out_dos), "GOTO %sEND" % tag]
    return lines + [":%sEND" % tag]


def download_batch(node, kelvo_com, kelvoreq=None, wait_s=10):
    """The board's download batch: KELVO for the node, its ERRORLEVEL kept, then the
    archives copied back by DOS into C:\\OUT."""
    lines = ["SET KELVOWAIT=%d" % wait_s]
    if kelvoreq:
        lines.append("SET KELVOREQ=" + kelvoreq)
    lines.append("%s %s > C:\\OUT\\SCREEN.TXT" % (kelvo_com, node))
    lines += errorlevel_lines("C:\\OUT\\LEVEL.TXT")
    lines.append("COPY C:\\CD\\%s\\*.ZIP C:\\OUT > NUL" % node)
    return lines


def read_dos(b, dos_path):
    with open(b.host(dos_path), "rb") as f:
        return f.read()


@unittest.skipUnless(shutil.which("dosbox"), "dosbox is not installed")
class UnderDosbox(unittest.TestCase):
    def new_board(self, kelvo_com_dos):
        b = test_bridge.ready_board()
        self.addCleanup(b.cleanup)
        for name in ARCHIVES:
            b.make_small_zip(name, comment=b"old comment")
        shutil.copy(os.path.join(board.bin_dir(), "KELVO.COM"), b.host(kelvo_com_dos))
        os.makedirs(b.host("C:\\OUT"))
        return b

    def serve(self, b):
        service = test_bridge.Service(b).start()
        self.addCleanup(service.stop)
        return service

    def test_the_download_batch_stamps_every_archive_before_dos_copies_it(self):
        # KELVO.COM in the request folder itself: the folder is its own.
        b = self.new_board("C:\\KELVO\\BRIDGE\\KELVO.COM")
        service = self.serve(b)
        run_dosbox(b, download_batch("3", "C:\\KELVO\\BRIDGE\\KELVO.COM"))
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"0\r\n", service.lines)
        screen = read_dos(b, "C:\\OUT\\SCREEN.TXT")
        lines = board.split_crlf(screen)
        self.assertEqual(lines[:2], [b"", board.BANNER_LINE], screen)
        self.assertEqual(sorted(lines[2:]),
                         sorted(b"KELVO : " + n.encode() for n in ["FOO.ZIP"] + ARCHIVES))
        self.assertNotIn(b"\x1b", screen)
        for name in ["FOO.ZIP"] + ARCHIVES:
            with self.subTest(name):
                copy = b.host("C:\\OUT\\" + name)
                self.assertEqual(board.zip_comment(copy), test_bridge.PLAIN_TEMPLATE)
                self.assertEqual(board.unzip_comment(copy),
                                 board.unzip_view(test_bridge.PLAIN_TEMPLATE))
                self.assertTrue(board.unzip_test(copy))
        # The request was taken and the answer deleted by DOS once shown.
        self.assertEqual(sorted(os.listdir(service.folder)), ["KELVO.COM"])

    def test_errorlevel_is_the_runs_exit_code_and_its_error_lines_are_shown(self):
        cases = [
            ("a failed step", "C:\\NOLOG\\RA*N.LOG", None, b"3",
             rb"Runtime error 003 at \S+\.", b"old comment"),
            ("an archive not stamped", "C:\\RA\\RA*N.LOG", "C:\\KELVO\\KELVO.ASC", b"0",
             rb"KELVO: C:\\CD\\3\\ALPHA.ZIP not stamped: .*KELVO.ASC.*", b"old comment"),
        ]
        for name, log_path, remove, level, pattern, comment in cases:
            with self.subTest(name):
                # KELVO.COM elsewhere, the folder named by KELVOREQ.
                b = self.new_board("C:\\KELVO\\KELVO.COM")
                b.write_config(log_path=log_path)
                if remove:
                    os.remove(b.host(remove))
                service = self.serve(b)
                run_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM",
                                             kelvoreq="C:\\KELVO\\BRIDGE\\"))
                self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), level + b"\r\n",
                                 service.lines)
                lines = board.split_crlf(read_dos(b, "C:\\OUT\\SCREEN.TXT"))
                self.assertTrue(any(re.fullmatch(pattern, line) for line in lines), lines)
                self.assertEqual(board.zip_comment(b.host("C:\\OUT\\ALPHA.ZIP")), comment)
                self.assertEqual(os.listdir(service.folder), [])

    def test_with_the_service_stopped_the_time_limit_ends_the_wait(self):
        b = self.new_board("C:\\KELVO\\KELVO.COM")
        run_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM", kelvoreq="C:\\KELVO\\BRIDGE",
                                     wait_s=1))
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"255\r\n")
        self.assertEqual(read_dos(b, "C:\\OUT\\SCREEN.TXT"),
                         b"KELVO : no answer from the KELVO service in time: is kelvo-bridge "
                         b"running?\r\n")
        # The request is taken back: a service that starts later does not stamp archives
        # that the board may be sending by then.
        self.assertEqual(os.listdir(b.host("C:\\KELVO\\BRIDGE")), [])
        self.assertEqual(board.zip_comment(b.host("C:\\OUT\\ALPHA.ZIP")), b"old comment")

    def test_an_answer_with_another_id_is_not_taken(self):
        # A host stand-in for the service: on the request, first an old answer of another
        # request (as a crash could leave one), then the right one a little later.
        b = self.new_board("C:\\KELVO\\KELVO.COM")
        folder = b.host("C:\\KELVO\\BRIDGE")

        def answer(text):
            with open(os.path.join(folder, ".new"), "wb") as f:
                f.write(text)
            os.rename(os.path.join(folder, ".new"), os.path.join(folder, "3.ANS"))

        def stand_in():
            request = os.path.join(folder, "3.REQ")
            deadline = time.monotonic() + DOSBOX_TIMEOUT_S
            while time.monotonic() < deadline:
                if os.path.exists(request) and os.path.getsize(request) > 0:
                    with open(request, "rb") as f:
                        line = f.read().split(b"\r\n")[0]
                    os.remove(request)
                    # The id, then the seconds KELVO.COM waits: the batch's KELVOWAIT.
                    request_id, _, wait = line.partition(b" ")
                    seen_wait.append(wait)
                    answer(b"0123456789AB 9\r\nKELVO : OLD.ZIP\r\n")
                    time.sleep(0.3)
                    answer(request_id + b" 7\r\nKELVO : NEW.ZIP\r\n")
                    return
                time.sleep(0.005)

        seen_wait = []
        helper = threading.Thread(target=stand_in, daemon=True)
        helper.start()
        run_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM", kelvoreq="C:\\KELVO\\BRIDGE"))
        helper.join(timeout=10)
        self.assertEqual(seen_wait, [b"10"])
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"7\r\n")
        self.assertEqual(read_dos(b, "C:\\OUT\\SCREEN.TXT"), b"KELVO : NEW.ZIP\r\n")
        self.assertEqual(os.listdir(folder), [])

    def test_names_beyond_ascii_reach_the_dos_screen_in_cp437(self):
        # The run on the host speaks UTF-8 to its terminal; the DOS screen takes CP437.
        b = self.new_board("C:\\KELVO\\BRIDGE\\KELVO.COM")
        b.make_small_zip("\u00f1and\u00fa.zip", comment=b"old comment")
        with open(os.path.join(b.work_dir(), "caf\u00e9.zip"), "wb") as f:
            f.write(b"no archive\r\n")
        service = self.serve(b)
        run_dosbox(b, download_batch("3", "C:\\KELVO\\BRIDGE\\KELVO.COM"))
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"0\r\n", service.lines)
        lines = board.split_crlf(read_dos(b, "C:\\OUT\\SCREEN.TXT"))
        self.assertIn(b"KELVO : \xa5ANDU.ZIP", lines)
        self.assertIn(b"KELVO : CAF\x90.ZIP", lines)
        self.assertIn(b"KELVO: C:\\CD\\3\\CAF\x90.ZIP not stamped: the archiver "
                      b"C:\\KELVO\\PKZIP.EXE refused it (exit code 1)", lines)
        self.assertFalse(any(b"\xc3" in line for line in lines), lines)

    def test_a_wrong_command_line_asks_nothing(self):
        b = self.new_board("C:\\KELVO\\KELVO.COM")
        bridge = "C:\\KELVO\\BRIDGE"
        cases = [
            # (what, node, KELVOWAIT, KELVOREQ, ERRORLEVEL, the screen's start)
            ("no node", "", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("a node too long", "NINELETTR", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("a node that is no DOS node", "A-B", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("a time limit of 0", "3", "0", bridge, b"253", b"KELVO : KELVOWAIT must be"),
            ("a time limit that is no number", "3", "1O", bridge, b"253",
             b"KELVO : KELVOWAIT must be"),
            ("a request folder that is missing", "3", "", "C:\\NOWHERE", b"254",
             b"KELVO : cannot write the request C:\\NOWHERE\\3.REQ\r\n"),
        ]
        lines = []
        for i, (_, node, wait_s, folder, _, _) in enumerate(cases):
            lines += ["SET KELVOWAIT=" + wait_s, "SET KELVOREQ=" + folder]
            lines.append("C:\\KELVO\\KELVO.COM %s > C:\\OUT\\SCREEN%d.TXT" % (node, i))
            lines += errorlevel_lines("C:\\OUT\\LEVEL%d.TXT" % i, "L%d_" % i)
        run_dosbox(b, lines)
        for i, (what, _, _, _, level, shown) in enumerate(cases):
            with self.subTest(what):
                self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL%d.TXT" % i), level + b"\r\n")
                self.assertTrue(read_dos(b, "C:\\OUT\\SCREEN%d.TXT" % i).startswith(shown))
        self.assertEqual(os.listdir(b.host("C:\\KELVO\\BRIDGE")), [])

if __name__ == "__main__":
    unittest.main()
