"""kelvo-zipcomment on archive shapes met in the wild: an archive held whole in the old
comment, data another program left after the comment, and a comment too long for bsdtar.
Every archive is judged before and after by Info-ZIP unzip, 7-Zip, bsdtar and Python's
zipfile."""

import os
import subprocess
import unittest
import zipfile

import board

ENTRIES = {"first.txt": b"first entry\r\n" * 40, "second.bin": bytes(range(256)) * 8}
STUB = b"MZ" + b"\x90" * 3000  # a self-extractor in front


def numbered_lines(pattern, size, first=0):
    """`size` bytes of lines made from `pattern` with their numbers, counted from `first`."""
    text = b""
    line = first
    while len(text) < size:
        text += pattern % line
        line += 1
    return text[:size]


def banner(size):
    return numbered_lines(b"Downloaded from the KELVO board, line %d\r\n", size, first=1)


def junk(size):
    """Data such as other programs leave after an archive: binary, with padding bytes and
    pieces of ZIP signatures, never a whole end record signature."""
    return numbered_lines(b"trailer %d PK\x03\x04 \x1a\x00\xff\r\n", size)


def set_comment_length(data, comment):
    """`data`, an archive without comment, given `comment` (its length field patched)."""
    assert data[-22:-18] == b"PK\x05\x06" and data[-2:] == b"\x00\x00"
    return data[:-2] + len(comment).to_bytes(2, "little") + comment


class Wild(board.ArchiverCase):
    def python_zip(self, entries, name="plain.zip", comment=b""):
        path = os.path.join(self.dir, name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for entry, data in entries.items():
                z.writestr(entry, data)
            z.comment = comment
        with open(path, "rb") as f:
            return f.read()

    def info_zip64(self, entries, name):
        """An archive that Info-ZIP writes with ZIP64 end records (zip -fz)."""
        src = os.path.join(self.dir, name + ".src")
        os.makedirs(src)
        for entry, data in entries.items():
            with open(os.path.join(src, entry), "wb") as f:
                f.write(data)
        path = os.path.join(self.dir, name)
        subprocess.run(["zip", "-q", "-X", "-fz", path] + sorted(entries), cwd=src, check=True)
        with open(path, "rb") as f:
            return f.read()

    def with_stub(self, data):
        """`data` behind a self-extractor stub, the offsets adjusted by zip -A."""
        path = self.place(STUB + data, "stub.zip")
        subprocess.run(["zip", "-qA", path], check=True)
        with open(path, "rb") as f:
            return f.read()

    def test_an_archive_held_whole_in_the_old_comment_is_refused_as_ambiguous(self):
        # The inner archive's end record ends the file, as the outer one's comment does:
        # readers that search backwards take the inner archive, 7-Zip the outer one.
        inner_entries = {"testfile.txt": b""}
        outer_entries = {"test": b"test\n"}
        shapes = [
            ("classic", lambda: set_comment_length(
                self.python_zip(outer_entries, "outer.zip"),
                self.python_zip(inner_entries, "inner.zip"))),
            ("zip64", lambda: set_comment_length(
                self.info_zip64(outer_entries, "outer64.zip"),
                self.info_zip64(inner_entries, "inner64.zip"))),
        ]
        for name, make in shapes:
            with self.subTest(name):
                path = self.place(make(), name.upper() + ".ZIP")
                seen = board.readers_entries(path)
                readings = {repr(sorted(v.items())) if v is not None else None
                            for v in seen.values()}
                self.assertGreater(len(readings), 1, "the readers agree: %r" % seen)
                before = open(path, "rb").read()
                for comment in (b"KELVO banner\r\n", b"", banner(3000)):
                    result = self.run_program(["-Z", "-k", path], comment)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, b"kelvo-zipcomment: " + os.fsencode(path)
                                     + b": ambiguous archive: 2 end records, each with a "
                                     b"central directory\n")
                    self.assertEqual(open(path, "rb").read(), before)

    def test_data_after_the_comment_follows_the_new_one(self):
        plain = self.python_zip(ENTRIES)
        with_comment = self.python_zip(ENTRIES, "commented.zip", banner(700))
        zip64 = self.info_zip64(ENTRIES, "zip64.zip")
        shapes = [
            ("a few bytes", plain + b"JUNK"),
            ("one byte", plain + b"x"),
            ("padding bytes and then data", plain + b"\x1a" * 100 + b"data"),
            ("across a sector boundary", with_comment + junk(700)),
            ("across a 4 KiB boundary", plain + junk(5000)),
            ("after a stub", self.with_stub(with_comment) + junk(300)),
            ("after a zip64 archive", zip64 + junk(1000)),
        ]
        comments = [banner(300), b"", banner(700), banner(3000)]
        for name, data in shapes:
            for comment in comments:
                with self.subTest(name, comment=len(comment)):
                    path = self.place(data)
                    self.assert_all_read(path, ENTRIES)
                    with zipfile.ZipFile(path) as z:
                        old_comment = z.comment
                    kept = data[data.rindex(b"PK\x05\x06") + 22 + len(old_comment):]
                    result = self.run_program(["-Z", "-k", path], comment)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, b"")
                    after = open(path, "rb").read()
                    self.assertTrue(after.endswith(comment + kept))
                    self.assertEqual(len(after), len(data) - len(old_comment) + len(comment))
                    self.assertEqual(board.zip_comment(path), comment)
                    self.assert_all_read(path, ENTRIES)
                    # A second run finds the comment standing and writes nothing.
                    again = self.run_program(["-Z", "-k", path], comment)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertEqual(open(path, "rb").read(), after)

    def test_a_comment_out_of_bsdtar_s_reach_is_written_with_a_warning(self):
        # A stub in front: bsdtar cannot fall back to reading the entries from the start.
        # It reads 16,383 bytes from the end record's signature to the end of the file.
        cases = [
            # old comment, new comment, data after it
            (b"", banner(16361), b""),
            (b"", banner(16362), b""),
            (b"", banner(65535), b""),
            (b"o" * 16000, banner(16000), b"x" * 361),
            (b"o" * 16000, banner(16000), b"x" * 362),
        ]
        for old, comment, after in cases:
            with self.subTest(comment=len(comment), after=len(after)):
                path = self.place(self.with_stub(self.python_zip(ENTRIES, comment=old)) + after)
                result = self.run_program(["-Z", path], comment)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(board.zip_comment(path), comment)
                beyond = 22 + len(comment) + len(after) > 16383
                self.assert_all_read(path, ENTRIES, but=("bsdtar",) if beyond else ())
                bsdtar = board.readers_entries(path)["bsdtar"]
                if beyond:
                    self.assertIsNone(bsdtar)
                    self.assertEqual(result.stderr.count(b"\n"), 1)
                    self.assertTrue(result.stderr.startswith(
                        b"kelvo-zipcomment: " + os.fsencode(path) + b": warning: "
                        b"bsdtar (libarchive) will not read this archive"), result.stderr)
                else:
                    self.assertEqual(bsdtar, ENTRIES)
                    self.assertEqual(result.stderr, b"")

    def test_an_archive_that_begins_with_an_entry_is_read_by_bsdtar_from_its_start(self):
        # Without a stub, bsdtar reads the entries from the start of the file, whatever stands
        # behind them: a long comment gets no warning, and a move of data after the comment
        # may take the end record out of the last 16 KiB for a moment.
        cases = [
            ("a long comment", self.python_zip(ENTRIES), banner(17000)),
            ("12,000 bytes after the comment", self.python_zip(ENTRIES, comment=b"o" * 16) +
             junk(12000), banner(300)),
            ("30,000 bytes after the comment", self.python_zip(ENTRIES) + junk(30000),
             banner(0)),
        ]
        for name, data, comment in cases:
            with self.subTest(name):
                path = self.place(data)
                with zipfile.ZipFile(path) as z:
                    old_comment = z.comment
                kept = data[data.rindex(b"PK\x05\x06") + 22 + len(old_comment):]
                result = self.run_program(["-Z", "-k", path], comment)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertTrue(open(path, "rb").read().endswith(comment + kept))
                self.assertEqual(board.zip_comment(path), comment)
                self.assert_all_read(path, ENTRIES)

    def test_data_that_cannot_move_while_every_reader_reads_it_is_refused(self):
        # Moving the data takes a copy of it behind everything else for a moment. Where
        # that would put the end record out of a reader's reach that the archive is within
        # before and after, the archive is refused unchanged.
        cases = [
            ("bsdtar's 16 KiB", self.with_stub(self.python_zip(ENTRIES)) + junk(361),
             banner(16000)),
            ("64 KiB", self.python_zip(ENTRIES) + junk(40000), banner(20000)),
        ]
        for name, data, comment in cases:
            with self.subTest(name):
                path = self.place(data)
                result = self.run_program(["-Z", path], comment)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count(b"\n"), 1)
                self.assertIn(b": no room to move the data after the comment", result.stderr)
                self.assertEqual(open(path, "rb").read(), data)


if __name__ == "__main__":
    unittest.main()
