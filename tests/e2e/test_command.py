"""COMMAND.COM of a board tree run as KELVO runs it, with the archiver behind it: what stands
at the banner file's name (a file, a link someone planted in a shared temporary folder, a
FIFO) decides whether the archive gets that file as its comment, and nothing else."""

import os
import socket
import stat
import unittest

import board
from board import BANNER_DOS, OLD_COMMENT, crlf_lines

ARCHIVE_DOS = "C:\\CD\\3\\UPLOAD.ZIP"
# The command tail KELVO builds for one archive.
TAIL = "/CC:\\KELVO\\PKZIP.EXE -Z -k %s <%s >NUL" % (ARCHIVE_DOS, BANNER_DOS)
BANNER = crlf_lines("Uploaded to The Test Board", "  Call us at 555-0100")
SECRET = b"the sysop's own notes\r\n"
# Another local user, for a link planted by someone else.
NOBODY = 65534
HANG_LIMIT_S = 20


def readers_agree(path):
    """True when Info-ZIP unzip, 7-Zip, bsdtar and Python's zipfile all read every entry alike."""
    seen = list(board.readers_entries(path).values())
    return bool(seen[0]) and all(entries == seen[0] for entries in seen)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class CommandInterpreter(unittest.TestCase):
    def setUp(self):
        self.board = board.Board()
        self.addCleanup(self.board.cleanup)
        # A temporary folder that every local user may write to, as /tmp is.
        os.chmod(self.board.host("C:\\TEMP"), 0o1777)
        self.archive = self.board.make_zip("UPLOAD.ZIP", comment=OLD_COMMENT)
        self.archive_before = read_bytes(self.archive)
        self.secret = self.board.write("C:\\RA\\NOTES.TXT", SECRET)
        self.interpreter = self.board.host("C:\\KELVO\\COMMAND.COM")

    def run_interpreter(self, *args):
        return self.board.run(args=list(args), program=self.interpreter, timeout_s=HANG_LIMIT_S)

    def plant(self, kind, path):
        """Puts an entry of the given kind at the host path."""
        if kind == "file":
            with open(path, "wb") as f:
                f.write(BANNER)
        elif kind in ("link", "foreign link"):
            os.symlink(self.secret, path)
            if kind == "foreign link" and os.geteuid() == 0:
                os.lchown(path, NOBODY, NOBODY)
        elif kind == "dangling link":
            os.symlink(self.board.host("C:\\TEMP\\THEIRS.TXT"), path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(listener.close)
            listener.bind(path)
        else:
            raise ValueError(kind)

    def assert_untouched(self):
        self.assertEqual(read_bytes(self.archive), self.archive_before)
        self.assertEqual(read_bytes(self.secret), SECRET)
        self.assertFalse(self.board.exists("C:\\TEMP\\THEIRS.TXT"))

    def test_what_stands_at_the_banner_files_name(self):
        cases = [
            ("file", 0, b""),
            ("link", 125, b"File not found: "),
            ("foreign link", 125, b"File not found: "),
            ("dangling link", 125, b"File not found: "),
            ("fifo", 125, b"File not found: "),
            ("socket", 125, b"File not found: "),
        ]
        banner_host = self.board.host(BANNER_DOS)
        for kind, exit_code, stderr in cases:
            with self.subTest(kind):
                with open(self.archive, "wb") as f:
                    f.write(self.archive_before)
                if os.path.lexists(banner_host):
                    os.unlink(banner_host)
                self.plant(kind, banner_host)
                result = self.run_interpreter(TAIL)
                # The interpreter's own exit code, and its message names the command, and
                # with it the archive.
                self.assertEqual(result.exit_code, exit_code, result.stderr)
                self.assertTrue(result.stderr.startswith(stderr), result.stderr)
                if stderr:
                    self.assertIn(b"(in: " + TAIL[2:].encode() + b")", result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(readers_agree(self.archive))
                if kind == "file":
                    self.assertEqual(board.zip_comment(self.archive), BANNER)
                    self.assertEqual(board.unzip_comment(self.archive), board.unzip_view(BANNER))
                else:
                    self.assert_untouched()

    def test_output_never_goes_through_a_planted_link(self):
        self.plant("file", self.board.host(BANNER_DOS))
        for kind in ("link", "foreign link", "dangling link", "fifo", "socket"):
            for sign in (">", ">>"):
                with self.subTest(kind=kind, sign=sign):
                    out_host = self.board.host("C:\\TEMP\\PKZIP.OUT")
                    if os.path.lexists(out_host):
                        os.unlink(out_host)
                    self.plant(kind, out_host)
                    tail = TAIL.replace(">NUL", sign + "C:\\TEMP\\PKZIP.OUT")
                    result = self.run_interpreter(tail)
                    self.assertEqual(result.exit_code, 125, result.stderr)
                    self.assertTrue(result.stderr.startswith(b"Access denied: C:\\TEMP\\PKZIP.OUT"))
                    self.assert_untouched()
                    self.assertFalse(stat.S_ISREG(os.lstat(out_host).st_mode))

    def test_the_devices_keep_working(self):
        self.plant("file", self.board.host(BANNER_DOS))
        cat = self.board.write("C:\\KELVO\\CAT.COM", "#!/bin/sh\nexec /bin/cat\n")
        os.chmod(cat, 0o755)
        shown = self.run_interpreter("/CC:\\KELVO\\CAT <%s >con" % BANNER_DOS)
        self.assertEqual((shown.exit_code, shown.stdout, shown.stderr), (0, b"", b""))
        # The terminal's output processing turns each LF into CR LF.
        self.assertEqual(shown.console.replace(b"\r\r\n", b"\r\n"), BANNER)
        emptied = self.run_interpreter("/CC:\\KELVO\\CAT <C:\\TEMP\\NUL.TXT >C:\\TEMP\\OUT.TXT")
        self.assertEqual((emptied.exit_code, emptied.stderr), (0, b""))
        self.assertEqual(read_bytes(self.board.host("C:\\TEMP\\OUT.TXT")), b"")
        self.assertFalse(self.board.exists("C:\\TEMP\\NUL.TXT"))

    def test_help_and_version_change_nothing(self):
        before = self.board.tree()
        version = self.run_interpreter("--version")
        self.assertEqual((version.exit_code, version.stderr), (0, b""))
        self.assertRegex(version.stdout, rb"^kelvo-command \d+\.\d+\.\d+\n\Z")
        self.assertEqual(version.console, b"")
        help_text = self.run_interpreter("--help")
        self.assertEqual((help_text.exit_code, help_text.stderr), (0, b""))
        self.assertTrue(help_text.stdout.startswith(b"Usage: kelvo-command /C"), help_text.stdout)
        self.assertEqual(self.board.tree(), before)
        self.assertEqual(read_bytes(self.archive), self.archive_before)


if __name__ == "__main__":
    unittest.main()
