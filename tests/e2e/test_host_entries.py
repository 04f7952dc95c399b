"""Host entries that are no DOS file at the names of the board's files: a FIFO (idle, or held
open by a writer that never writes), a socket and a device node. KELVO refuses each at
once, as DOS would refuse a name it cannot open, and the run ends as it ends for any other
unreadable file there; it never waits on one."""

import os
import socket
import stat
import unittest

import board
from board import BANNER_DOS, CONFIG_ERROR, OLD_COMMENT

PLAIN_TEMPLATE = b"Uploaded to the Test Board\r\n"
DESC_TEMPLATE = b"The Test Board\r\n#DESCRIPTION#\r\n"
DESC_LIST = b"FOO.ZIP   A file for the test\r\n"
# Far longer than a run over one archive takes, even under the sanitizers.
PROMPT_S = 20

CONFIG_RA = "C:\\RA\\CONFIG.RA"
DESC_LIST_NAME = "C:\\RA\\FID\\FILE_ID.3"
PLAIN_NAME = "C:\\KELVO\\KELVO.ASC"
DESC_NAME = "C:\\KELVO\\KELVO.MAC"
LOG_NAME = "C:\\RA\\RA3.LOG"


def make_fifo(test, path):
    os.mkfifo(path, 0o666)


def make_held_fifo(test, path):
    # A writer that never writes: a read of the FIFO would wait for it for ever.
    os.mkfifo(path, 0o666)
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    test.addCleanup(os.close, fd)


def make_socket(test, path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    test.addCleanup(listener.close)
    try:
        listener.bind(path)
    except OSError as error:  # a temporary folder too deep for a socket's name
        test.skipTest("no socket at %s: %s" % (path, error))


def make_zero_device(test, path):
    # A device node that reads as endless zero bytes: a text without line ends or end.
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    except PermissionError:
        test.skipTest("making a device node needs the right to")


KINDS = {
    "fifo": make_fifo,
    "fifo held by a writer": make_held_fifo,
    "socket": make_socket,
    "device node": make_zero_device,
}


class HostEntryAtBoardFile(board.Check):
    def run_with_entry(self, kind, dos_name, desc_list=None, desc_template=None):
        """A board with FOO.ZIP, the given entry kind at dos_name, and the rest in place."""
        b = board.Board()
        self.addCleanup(b.cleanup)
        files = {
            CONFIG_RA: board.config_ra("C:\\RA\\RA*N.LOG", 0, "C:\\RA\\FID", "C:\\CD"),
            PLAIN_NAME: PLAIN_TEMPLATE,
        }
        if desc_list is not None:
            files[DESC_LIST_NAME] = desc_list
        if desc_template is not None:
            files[DESC_NAME] = desc_template
        for name, data in files.items():
            if name != dos_name:
                b.write(name, data)
        KINDS[kind](self, b.host(dos_name))
        archive = b.make_zip("FOO.ZIP", comment=OLD_COMMENT)
        contents = board.zip_contents(archive)
        result = b.run(timeout_s=PROMPT_S)
        # Whatever else the run did, it left the archive as it was.
        self.assertEqual(board.zip_comment(archive), OLD_COMMENT, result)
        self.assertEqual(board.zip_contents(archive), contents)
        self.assertTrue(board.unzip_test(archive))
        return b, result

    def assert_still_there(self, b, dos_name):
        mode = os.lstat(b.host(dos_name)).st_mode
        self.assertFalse(stat.S_ISREG(mode), dos_name)

    def test_config_is_not_found(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                b, result = self.run_with_entry(kind, CONFIG_RA)
                self.assert_orderly(result)
                self.assertIn(CONFIG_ERROR + b"\r\n", result.console, result)
                self.assertEqual(board.console_names(result.console), [], result)
                self.assertFalse(b.exists(LOG_NAME))
                self.assert_still_there(b, CONFIG_RA)

    def test_banner_source_gives_no_banner(self):
        # The banner cannot be composed: the archive is not handed on, the run goes on.
        cases = [
            ("description list", DESC_LIST_NAME, DESC_LIST, DESC_TEMPLATE),
            ("plain template", PLAIN_NAME, None, None),
            ("description template", DESC_NAME, DESC_LIST, DESC_TEMPLATE),
        ]
        for label, dos_name, desc_list, desc_template in cases:
            for kind in KINDS:
                with self.subTest(file=label, kind=kind):
                    b, result = self.run_with_entry(kind, dos_name, desc_list, desc_template)
                    self.assert_orderly(result)
                    self.assertEqual(board.console_names(result.console), [b"FOO.ZIP"], result)
                    with open(b.host(LOG_NAME), "rb") as f:
                        lines = board.split_crlf(f.read())
                    self.assertEqual(len(lines), 2, lines)
                    self.assertTrue(lines[0].endswith(b'"C:\\CD\\3\\FOO.ZIP"'), lines)
                    self.assertTrue(lines[1].endswith(b' could not be read'), lines)
                    self.assertFalse(b.exists(BANNER_DOS))
                    self.assert_still_there(b, dos_name)

    def test_banner_file_gives_no_banner(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                b, result = self.run_with_entry(kind, BANNER_DOS)
                self.assert_orderly(result)
                self.assertEqual(board.console_names(result.console), [b"FOO.ZIP"], result)
                # Nothing of ours was written there.
                if b.exists(BANNER_DOS):
                    self.assert_still_there(b, BANNER_DOS)

    def test_log_stops_the_run_before_any_archive(self):
        # As with a directory at the log's name: it cannot be opened, nor created anew.
        for kind in KINDS:
            with self.subTest(kind=kind):
                b, result = self.run_with_entry(kind, LOG_NAME)
                self.assertEqual(result.exit_code, 5, result)
                self.assertEqual(result.stdout, b"Runtime error 005 at LogOpen.\n", result)
                self.assertEqual(board.console_names(result.console), [], result)
                self.assert_still_there(b, LOG_NAME)


if __name__ == "__main__":
    unittest.main()
