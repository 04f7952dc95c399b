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

    def bsdtar_view(self, path):
        """What bsdtar shows of the archive: its verbose listing and every entry's data."""
        listing = subprocess.run(["bsdtar", "-tvf", path], capture_output=True, timeout=30)
        data = subprocess.run(["bsdtar", "-xOf", path], capture_output=True, timeout=30)
        return (listing.returncode, listing.stdout, data.returncode, data.stdout)

    def test_the_warning_says_what_bsdtar_will_read_worse(self):
        # Past bsdtar's 16 KiB it reads an archive that begins with an entry as a stream,
        # without what only the central directory holds; an archive with data in front not
        # at all. Judged by bsdtar itself: the archive with the long comment against the same
        # archive with a short one, which bsdtar reads through its end record.
        def made(name, options=(), files=("text.txt",)):
            src = os.path.join(self.dir, name + ".src")
            os.makedirs(src)
            with open(os.path.join(src, "text.txt"), "wb") as f:
                f.write(b"hello\n" * 200)
            os.chmod(os.path.join(src, "text.txt"), 0o644)
            os.symlink("text.txt", os.path.join(src, "link"))
            path = os.path.join(self.dir, name)
            subprocess.run(["zip", "-q", "-X"] + list(options) + [path] + list(files), cwd=src,
                           check=True)
            with open(path, "rb") as f:
                return f.read()

        def python_entries(name, create_system, mode):
            path = os.path.join(self.dir, name)
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                info = zipfile.ZipInfo("file.txt")
                info.create_system = create_system
                info.external_attr = mode << 16 if create_system == 3 else 0x20
                z.writestr(info, b"data\r\n" * 100)
            with open(path, "rb") as f:
                return f.read()

        def streamed(name):
            """An entry written through a pipe: its sizes follow its data."""
            src = os.path.join(self.dir, name + ".src")
            os.makedirs(src)
            made_by_pipe = subprocess.run("printf 'piped data\\n%.0s' $(seq 200) | zip -q - -",
                                          shell=True, cwd=src, capture_output=True, check=True)
            return made_by_pipe.stdout

        cases = [
            # name, archive, losses named in the warning (None: no warning)
            ("Info-ZIP, mode 0644", made("modes.zip"), ["modes"]),
            ("a symbolic link", made("links.zip", ["-y"], ["link", "text.txt"]), ["modes", "symbolic links"]),
            ("sizes after the data", streamed("piped.zip"), ["modes", "sizes"]),
            ("made on DOS", python_entries("dos.zip", 0, 0), None),
            ("made on Unix, mode 0664", python_entries("rw.zip", 3, 0o100664), None),
            ("no entries", self.python_zip({}, "empty.zip"), None),
            ("data in front", self.with_stub(python_entries("dos2.zip", 0, 0)), ["not read"]),
        ]
        for name, data, losses in cases:
            with self.subTest(name):
                short = self.place(data, "SHORT.ZIP")
                self.assertEqual(self.run_program(["-Z", short], b"banner\r\n").returncode, 0)
                path = self.place(data)
                result = self.run_program(["-Z", path], banner(17000))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(board.zip_comment(path), banner(17000))
                worse = self.bsdtar_view(path) != self.bsdtar_view(short)
                self.assertEqual(worse, losses is not None)
                if losses is None:
                    self.assertEqual(result.stderr, b"")
                    continue
                self.assertEqual(result.stderr.count(b"\n"), 1)
                self.assertTrue(result.stderr.startswith(
                    b"kelvo-zipcomment: " + os.fsencode(path) + b": warning: bsdtar (libarchive) "
                    b"will "), result.stderr)
                words = {"modes": b"modes", "symbolic links": b"symbolic links",
                         "sizes": b"sizes of entries", "not read": b"will not read"}
                for loss in words:
                    self.assertEqual(words[loss] in result.stderr, loss in losses,
                                     (loss, result.stderr))

    def test_data_after_the_comment_moves_past_bsdtar_s_reach_where_it_reads_the_entries(self):
        # bsdtar reads an archive that begins with an entry as a stream when the end record is
        # out of its reach: a move may take it there for a moment.
        cases = [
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
                self.assertEqual(b"warning" in result.stderr, len(comment + kept) > 16361)
                self.assertTrue(open(path, "rb").read().endswith(comment + kept))
                self.assertEqual(board.zip_comment(path), comment)
                self.assert_all_read(path, ENTRIES)

    def test_one_rule_for_data_after_the_comment_and_bsdtar_s_reach(self):
        # A stub in front and 361 bytes after the comment: the move's copy must keep the end
        # record within bsdtar's 16 KiB, so the longest comment is 16,361 - 2 x 361 - 102
        # bytes; every longer one is refused, however long. Without a stub bsdtar reads the
        # entries as a stream all the same: a long comment is written, with a warning.
        trailer = junk(361)
        longest = 16361 - 2 * len(trailer) - 102
        stub = self.with_stub(self.python_zip(ENTRIES))
        plain = self.python_zip(ENTRIES, "plain2.zip")
        cases = [
            (stub, longest, 0),
            (stub, longest + 1, 1),
            (stub, 16173, 1),
            (stub, 20000, 1),
            (plain, 20000, 0),
        ]
        for data, size, refused in cases:
            with self.subTest(stub=data is stub, comment=size):
                path = self.place(data + trailer)
                result = self.run_program(["-Z", path], banner(size))
                self.assertEqual(result.returncode, refused, result.stderr)
                if refused:
                    self.assertIn(b": no room to move the data after the comment", result.stderr)
                    self.assertIn(b"out of bsdtar's last 16 KiB", result.stderr)
                    self.assertEqual(open(path, "rb").read(), data + trailer)
                    continue
                self.assertTrue(open(path, "rb").read().endswith(banner(size) + trailer))
                self.assertEqual(b"warning" in result.stderr, size + len(trailer) > 16361)
                self.assert_all_read(path, ENTRIES, but=("bsdtar",) if size > 16000 else ())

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
