"""kelvo-zipcomment run as the board runs it, on archives built byte by byte, each judged by
Info-ZIP unzip, 7-Zip, bsdtar and Python's zipfile: an archive that all four read either
gets its new comment with every entry still read by all four, or is refused unchanged."""

import os
import socket
import stat
import struct
import subprocess
import time
import unittest
import zlib

import board

EMPTY_END = b"PK\x05\x06" + b"\x00" * 18  # an end record of no entries and no comment
BANNER = b"KELVO banner\r\nline two\r\n"


def archive(entries, comment=b"", after=b"", entry_comments=None):
    """A ZIP archive of stored entries (name, data), its comment, and bytes after it."""
    out, central = b"", b""
    entry_comments = entry_comments or {}
    for name, data in entries:
        name = name.encode()
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x21, crc, len(data),
                           len(data), len(name), 0) + name + data
        note = entry_comments.get(name.decode(), b"")
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0x21, crc,
                               len(data), len(data), len(name), 0, len(note), 0, 0, 0,
                               offset) + name + note
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                      len(out), len(comment))
    return out + central + end + comment + after


ENTRIES = [("first.txt", b"first entry\r\n" * 20), ("last.txt", b"last entry\r\n")]


def with_stored_end_record(after):
    """Entries whose last one stores an empty end record whose comment length reaches the
    file's end: the directory, the real end record and `after` read as its comment."""
    def build(stored):
        return archive(ENTRIES[:1] + [("stored.bin", stored)], b"", after)

    placeholder = build(EMPTY_END)
    at = placeholder.index(b"PK\x05\x06")
    stored = EMPTY_END[:-2] + struct.pack("<H", len(placeholder) - at - len(EMPTY_END))
    return ENTRIES[:1] + [("stored.bin", stored)]


class ZipComment(board.ArchiverCase):
    def test_end_records_inside_the_data_are_not_the_end(self):
        cases = [
            # The last entry stores an empty end record; data follows the real one. The
            # real end is the last one whose directory checks out, and the data after it
            # stays after the new comment.
            ("end record stored in the last entry, data after the end",
             with_stored_end_record(b"\x01junk"), b"", b"\x01junk"),
            # A stored archive as the last entry, as Info-ZIP stores .zip files.
            ("a ZIP archive stored as the last entry",
             ENTRIES + [("inner.zip", archive([("x.txt", b"inner\r\n")]))], b"old", b""),
        ]
        for name, entries, comment, after in cases:
            with self.subTest(name):
                path = self.place(archive(entries, comment, after))
                self.assert_all_read(path, entries)
                before = open(path, "rb").read()
                result = self.run_program(["-Z", path], BANNER)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_all_read(path, entries)
                self.assertEqual(board.zip_comment(path), BANNER)
                self.assertEqual(board.unzip_comment(path), board.unzip_view(BANNER))
                stamped = open(path, "rb").read()
                self.assertEqual(len(stamped), len(before) - len(comment) + len(BANNER))
                self.assertTrue(stamped.endswith(BANNER + after))

    def test_an_end_record_in_the_old_comment_makes_the_archive_ambiguous(self):
        # The old banner ends in an empty end record: 7-Zip reads the archive, the others
        # take the last 22 bytes for the end and see no entry. Which one the sysop meant
        # cannot be told: refused unchanged.
        path = self.place(archive(ENTRIES, b"old banner\r\n" + EMPTY_END))
        self.assert_all_read(path, ENTRIES, but=("zipfile", "unzip", "bsdtar"))
        before = open(path, "rb").read()
        result = self.run_program(["-Z", path], BANNER)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"ambiguous", result.stderr)
        self.assertEqual(open(path, "rb").read(), before)

    def test_an_archive_it_may_not_write_is_named_by_owner_and_mode(self):
        # Run as another user: the refusal names whose file it is, its mode and what to change.
        board.skip_unless_other_user(self)
        os.chmod(self.dir, 0o755)
        cases = [
            # mode, options, the line after the archive's name
            (0o644, ["-Z"], b"archive is read-only: user nobody may not write it (owner root, "
                            b"mode 0644): give nobody write permission, or run as root"),
            (0o600, ["-Z"], b"archive is read-only: user nobody may not read and write it "
                            b"(owner root, mode 0600): give nobody read and write permission, "
                            b"or run as root"),
            (0o666, ["-Z", "-k"], b"archive of another user: it belongs to root (mode 0666), "
                                  b"and only its owner can keep its date: run as root, or "
                                  b"make nobody its owner"),
            (0o444, ["-Z"], b"archive is read-only: it has no write permission at all (owner "
                            b"root, mode 0444), which DOS takes for the read-only attribute: "
                            b"clear it (chmod u+w)"),
        ]
        for mode, options, said in cases:
            with self.subTest(mode=oct(mode), options=options):
                path = self.place(archive(ENTRIES, b"old"))
                os.chmod(path, mode)
                before = open(path, "rb").read()
                env = {k: v for k, v in os.environ.items() if not k.startswith("DOSDRIVE_")}
                result = subprocess.run(
                    board.as_other_user_argv([board.other_user_program("kelvo-zipcomment")] +
                                             options + [path]),
                                        input=BANNER, capture_output=True, timeout=30, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, b"kelvo-zipcomment: " + os.fsencode(path) +
                                 b": " + said + b"\n")
                self.assertEqual(open(path, "rb").read(), before)

    def test_usage_errors_exit_2_and_touch_nothing(self):
        path = self.place(archive(ENTRIES, b"old"))
        before = open(path, "rb").read()
        for args in (["-Z"], ["-Z", "-q", path], ["-Z", path, "extra"], ["-z", path]):
            with self.subTest(args=args):
                result = self.run_program(args, BANNER)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.count(b"\n"), 1)
                self.assertIn(b"usage: kelvo-zipcomment", result.stderr)
                self.assertEqual(open(path, "rb").read(), before)

    def test_two_archives_end_to_end_are_refused_as_ambiguous(self):
        first = archive(ENTRIES[:1])
        second = archive(ENTRIES[1:])
        path = self.place(first + second)
        before = open(path, "rb").read()
        result = self.run_program(["-Z", path], BANNER)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"ambiguous", result.stderr)
        self.assertEqual(open(path, "rb").read(), before)

    def test_a_chance_zip64_locator_signature_is_not_a_locator(self):
        # The last directory entry's comment ends in "PK\6\7" and a disk number of 1: the
        # 20 bytes before the end record look like a ZIP64 locator of a spanned archive.
        # Python's zipfile refuses it as spanned, before and after: the directory stays.
        note = b"note " + b"PK\x06\x07" + struct.pack("<IQI", 1, 0, 2)
        entries = ENTRIES
        path = self.place(archive(entries, b"old", entry_comments={"last.txt": note}))
        self.assert_all_read(path, entries, but=("zipfile",))
        result = self.run_program(["-Z", "-k", path], BANNER)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_all_read(path, entries, but=("zipfile",))
        self.assertEqual(board.unzip_comment(path), board.unzip_view(BANNER))

    def test_entries_that_are_not_files_are_refused_at_once(self):
        fifo = os.path.join(self.dir, "FIFO.ZIP")
        os.mkfifo(fifo)
        sock_path = os.path.join(self.dir, "SOCKET.ZIP")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(sock_path)
        self.addCleanup(sock.close)
        targets = [fifo, sock_path]
        if os.geteuid() == 0:
            device = os.path.join(self.dir, "DEVICE.ZIP")
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null
            targets.append(device)
        for target in targets:
            for args in (["-Z", target], [target]):
                with self.subTest(target=os.path.basename(target), args=args[:-1]):
                    started = time.monotonic()
                    result = self.run_program(args, BANNER)
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(b"not a regular file", result.stderr)
                    self.assertEqual(result.stderr.count(b"\n"), 1)

    def test_help_and_version_touch_nothing(self):
        path = self.place(archive(ENTRIES, b"old"))
        before = open(path, "rb").read()
        for args, expected in ((["--help"], b"Usage: kelvo-zipcomment [-Z] [-k] ARCHIVE\n"),
                               (["--version"], b"kelvo-zipcomment "),
                               (["-Z", "--help", path], b"Usage: "),
                               (["-Z", "--version", path], b"kelvo-zipcomment ")):
            with self.subTest(args=args):
                result = self.run_program(args, BANNER)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(expected), result.stdout)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(open(path, "rb").read(), before)
        version = self.run_program(["--version"]).stdout
        self.assertRegex(version, rb"^kelvo-zipcomment \d+\.\d+\.\d+\n$")

    def test_reports_its_flushes_when_asked(self):
        path = self.place(archive(ENTRIES, b"old"))
        env = dict(os.environ, KELVO_REPORT_FLUSHES="1")
        for comment, flushes in ((b"new", b"0"), (b"a longer one", b"1"), (b"x", b"2")):
            with self.subTest(comment=comment):
                result = subprocess.run([self.program, "-Z", path], input=comment,
                                        capture_output=True, timeout=10, env=env)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"kelvo-zipcomment: flushes: " + flushes + b"\n")
                self.assertEqual(board.zip_comment(path), comment)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run as another user")
    def test_a_date_that_only_its_owner_may_keep_names_the_owner(self):
        # Run as nobody on an archive of daemon's that nobody may write: it may not set its
        # date back, and says whose it is by name.
        board.skip_unless_other_user(self)
        os.chmod(self.dir, 0o755)
        path = self.place(archive(ENTRIES, b"old"))
        os.chmod(path, 0o666)
        os.chown(path, 1, 1)
        result = subprocess.run(
            board.as_other_user_argv([board.other_user_program("kelvo-zipcomment"), "-Z", "-k",
                                      path]), input=b"new", capture_output=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"archive of another user: it belongs to daemon (mode 0666), and only its "
                      b"owner can keep its date", result.stderr)
        self.assertEqual(board.zip_comment(path), b"old")


if __name__ == "__main__":
    unittest.main()
