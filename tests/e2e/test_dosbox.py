"""A board under a real DOSBox, run headless: its download batch calls KELVO.COM for the
node, kelvo-bridge runs the node on the host, and DOS copies the archives back afterwards, as
the board would before it sends them. What DOS printed is caught by redirecting inside DOS."""

import os
import re
import shutil
import signal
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


def start_dosbox(b, batch_lines, cycles="auto", tag=""):
    """Writes C:\\RUN<tag>.BAT (lines joined with CR LF) and starts DOSBox on the board;
    returns the process."""
    batch = "C:\\RUN%s.BAT" % tag
    b.write(batch, "".join(line + "\r\n" for line in ["@ECHO OFF"] + batch_lines))
    conf = os.path.join(b.scratch, "dosbox%s.conf" % tag)
    with open(conf, "w") as f:
        f.write(dosbox_conf(b.drive_c, batch, cycles))
    home = os.path.join(b.scratch, "home" + tag)
    os.makedirs(home, exist_ok=True)
    return subprocess.Popen(["dosbox", "-noconsole", "-exit", "-conf", conf],
                            env=dosbox_env(home), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_dosbox(b, batch_lines, cycles="auto"):
    finish_dosbox(start_dosbox(b, batch_lines, cycles))


def finish_dosbox(process):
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


def download_batch(node, kelvo_com, kelvoreq=None, wait_s=10, tag=""):
    """The board's download batch: KELVO for the node, its ERRORLEVEL kept, then the
    archives copied back by DOS into C:\\OUT."""
    lines = ["SET KELVOWAIT=%d" % wait_s]
    if kelvoreq:
        lines.append("SET KELVOREQ=" + kelvoreq)
    lines.append("%s %s > C:\\OUT\\SCREEN%s.TXT" % (kelvo_com, node, tag))
    lines += errorlevel_lines("C:\\OUT\\LEVEL%s.TXT" % tag, "L%s" % tag)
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

    def serve(self, b, kelvo_node=None):
        service = test_bridge.Service(b, kelvo_node).start()
        self.addCleanup(service.stop)
        return service

    def stand_in_node(self, b, script):
        """A kelvo-node of the test's: a shell script's body."""
        path = os.path.join(b.scratch, "stand-in-node")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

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
        # The request was taken and the answer deleted by DOS once shown; the node's count
        # of requests stays.
        self.assertEqual(service.listing(["3.CNT", "KELVO.COM"]), ["3.CNT", "KELVO.COM"])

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
                self.assertEqual(service.listing(["3.CNT"]), ["3.CNT"])

    def test_with_the_service_stopped_the_time_limit_ends_the_wait(self):
        b = self.new_board("C:\\KELVO\\KELVO.COM")
        run_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM", kelvoreq="C:\\KELVO\\BRIDGE",
                                     wait_s=1))
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"255\r\n")
        self.assertEqual(read_dos(b, "C:\\OUT\\SCREEN.TXT"),
                         b"KELVO : no answer from the KELVO service in time to "
                         b"C:\\KELVO\\BRIDGE\\3.REQ: is kelvo-bridge running, and watching "
                         b"C:\\KELVO\\BRIDGE?\r\n")
        # The request is taken back: a service that starts later does not stamp archives
        # that the board may be sending by then.
        self.assertEqual(os.listdir(b.host("C:\\KELVO\\BRIDGE")), ["3.CNT"])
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
        self.assertEqual(os.listdir(folder), ["3.CNT"])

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
            # A DOS device, found in every folder: NUL.REQ would be the null device.
            ("the null device", "NUL", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("the console", "con", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("a printer", "LPT1", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("a serial port", "COM1", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("the auxiliary device", "AUX", "", bridge, b"253", b"Usage: KELVO NODE"),
            ("the printer", "PRN", "", bridge, b"253", b"Usage: KELVO NODE"),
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
        self.assertEqual(sorted(os.listdir(b.host("C:\\OUT"))),
                         sorted(n % i for i in range(len(cases))
                                for n in ["LEVEL%d.TXT", "SCREEN%d.TXT"]))

    def test_two_calls_of_one_node_each_get_their_own_answer(self):
        # Two DOSBox processes of one node: started in the same tick (both make their id at
        # once), and the second a little later, its request queued while the first runs.
        for what, apart_s in [("started at once", 0), ("the second queued", 0.4)]:
            with self.subTest(what):
                b = self.new_board("C:\\KELVO\\KELVO.COM")
                # Each run says which it was.
                service = self.serve(b, self.stand_in_node(b, "sleep 0.6\necho run $$\n"))
                first = start_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM",
                                                       "C:\\KELVO\\BRIDGE", tag="A"), tag="A")
                time.sleep(apart_s)
                second = start_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM",
                                                        "C:\\KELVO\\BRIDGE", tag="B"), tag="B")
                finish_dosbox(first)
                finish_dosbox(second)
                self.assertEqual(read_dos(b, "C:\\OUT\\LEVELA.TXT"), b"0\r\n", service.lines)
                self.assertEqual(read_dos(b, "C:\\OUT\\LEVELB.TXT"), b"0\r\n", service.lines)
                shown = [read_dos(b, "C:\\OUT\\SCREEN%s.TXT" % tag) for tag in "AB"]
                self.assertRegex(shown[0], rb"^run \d+\r\n$")
                self.assertRegex(shown[1], rb"^run \d+\r\n$")
                self.assertNotEqual(shown[0], shown[1])
                ids = [re.search(rb"request (\w+): exit code 0", line)
                       for line in service.lines]
                self.assertEqual(len({m.group(1) for m in ids if m}), 2, service.lines)
                self.assertEqual(service.listing(["3.CNT"]), ["3.CNT"])
                with open(os.path.join(service.folder, "3.CNT"), "rb") as f:
                    self.assertEqual(f.read(), b"0002")

    def test_a_service_killed_during_a_run_runs_it_again_when_started(self):
        b = self.new_board("C:\\KELVO\\KELVO.COM")
        service = test_bridge.Service(b).start()
        held = test_bridge.Bridge.hold_node(self, b, "3")  # the run waits for the node
        try:
            dosbox = start_dosbox(b, download_batch("3", "C:\\KELVO\\KELVO.COM",
                                                    "C:\\KELVO\\BRIDGE", wait_s=30))
            service.wait_for_log(b"run started", timeout_s=DOSBOX_TIMEOUT_S)
            service.stop(signal.SIGKILL)
            again = self.serve(b)
            again.wait_for_log(b"3.REQ: taken before the service stopped, to be run again")
        finally:
            os.close(held)
        finish_dosbox(dosbox)
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"0\r\n", again.lines)
        for name in ["FOO.ZIP"] + ARCHIVES:
            with self.subTest(name):
                self.assertEqual(board.zip_comment(b.host("C:\\OUT\\" + name)),
                                 test_bridge.PLAIN_TEMPLATE)
        self.assertEqual(again.listing(["3.CNT"]), ["3.CNT"])

    def test_the_dos_clock_keeps_time_over_many_calls(self):
        # A small DOS program prints the BIOS's tick count (INT 1Ah) before and after 100
        # calls; DOSBox writes each file at its close, so the host's file times say when.
        b = self.new_board("C:\\KELVO\\KELVO.COM")
        source = os.path.join(b.scratch, "ticks.asm")
        with open(source, "w") as f:
            f.write(TICKS_ASM)
        subprocess.run(["nasm", "-f", "bin", "-o", b.host("C:\\TICKS.COM"), source], check=True)
        service = self.serve(b, "/bin/true")
        calls = 100
        lines = ["SET KELVOREQ=C:\\KELVO\\BRIDGE", "C:\\TICKS.COM > C:\\OUT\\BEFORE.TXT"]
        lines += ["C:\\KELVO\\KELVO.COM 3 > NUL"] * calls
        lines += errorlevel_lines("C:\\OUT\\LEVEL.TXT")
        lines += ["C:\\TICKS.COM > C:\\OUT\\AFTER.TXT"]
        run_dosbox(b, lines)
        self.assertEqual(read_dos(b, "C:\\OUT\\LEVEL.TXT"), b"0\r\n")
        ticks = [int(read_dos(b, "C:\\OUT\\%s.TXT" % n)) for n in ["BEFORE", "AFTER"]]
        times = [os.stat(b.host("C:\\OUT\\%s.TXT" % n)).st_mtime_ns for n in ["BEFORE", "AFTER"]]
        tick_s = 65536 / 1193182
        dos_s = (ticks[1] - ticks[0]) * tick_s
        host_s = (times[1] - times[0]) / 1e9
        print("\n%d calls: the host's clock moved %.3f s, DOS's %d ticks (%.3f s): %+.1f ticks"
              % (calls, host_s, ticks[1] - ticks[0], dos_s, (dos_s - host_s) / tick_s))
        # Within one tick, and one more for reading each count to the tick only.
        self.assertLess(abs(dos_s - host_s), 2 * tick_s)
        # Each call its own id.
        service.listing(["3.CNT"])
        ids = [m.group(1) for m in (re.search(rb"request (\w+): exit code 0", line)
                                    for line in service.lines) if m]
        self.assertEqual(len(ids), calls)
        self.assertEqual(len(set(ids)), calls)

    def test_the_pages_batch_works_as_printed(self):
        # The download batch of docs/dosbox.md, which docs/bridge.md and docs/shared-board.md
        # print too, with the node as %1; only the protocol's line is swapped for a copy of
        # what it would send, the wait made short, and its ECHO lines written to a file.
        pages = {}
        for page in ["dosbox.md", "bridge.md", "shared-board.md"]:
            with open(os.path.join(DOCS, page)) as f:
                pages[page] = re.findall(r"```bat\n(.*?)```", f.read(), re.S)
        self.assertEqual(pages["bridge.md"], pages["dosbox.md"])
        self.assertEqual(pages["shared-board.md"], pages["dosbox.md"])
        pages = {page: batches[0] for page, batches in pages.items()}
        batch = []
        for line in pages["dosbox.md"].splitlines():
            if line.startswith("C:\\PROTO\\"):
                line = "COPY C:\\CD\\%1\\*.ZIP C:\\OUT > NUL"
            elif line.startswith("SET KELVOWAIT="):
                line = "SET KELVOWAIT=2"
            elif "ECHO " in line and "@ECHO" not in line:
                line += " >> C:\\OUT\\SAID.TXT"
            batch.append(line)
        for what, serve, said, comment in [
                ("with the service", True, b"", test_bridge.PLAIN_TEMPLATE),
                # kelvo-node refuses (code 1): no settings file.
                ("refused", "no board.env", b"KELVO: no stamps this time: see the lines above\r\n",
                 b"old comment"),
                ("without", False, b"KELVO: no stamps this time: the host service did not "
                                   b"answer\r\n", b"old comment")]:
            with self.subTest(what):
                b = self.new_board("C:\\KELVO\\KELVO.COM")
                if serve == "no board.env":
                    os.remove(b.env_file)
                if serve:
                    self.serve(b)
                b.write("C:\\DOWNLOAD.BAT", "".join(line + "\r\n" for line in batch))
                run_dosbox(b, ["CALL C:\\DOWNLOAD.BAT 3"])
                self.assertEqual(read_dos(b, "C:\\OUT\\SAID.TXT"), said)
                self.assertEqual(board.zip_comment(b.host("C:\\OUT\\ALPHA.ZIP")), comment)


DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")

# TICKS.COM: the BIOS's tick count since midnight, in decimal, and CR LF.
TICKS_ASM = """
        cpu     8086
        org     100h
        mov     ah, 0
        int     1Ah             ; CX:DX the ticks
        mov     ax, cx
        mov     bx, dx
        mov     di, digits + 10
        mov     si, 10
next:   ; CX:BX... divided by 10 a word at a time: AX the high word, BX the low
        xor     dx, dx
        div     si
        mov     cx, ax
        mov     ax, bx
        div     si
        mov     bx, ax
        mov     ax, cx
        add     dl, '0'
        dec     di
        mov     [di], dl
        or      cx, bx
        jnz     next
        mov     dx, di
        mov     cx, digits + 12
        sub     cx, di
        mov     bx, 1
        mov     ah, 40h
        int     21h
        mov     ax, 4C00h
        int     21h
digits: times 10 db 0
        db      13, 10
"""


if __name__ == "__main__":
    unittest.main()
