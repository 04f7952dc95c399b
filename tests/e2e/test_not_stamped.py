"""An archive whose banner could not be composed is not handed to the archiver: it keeps its
comment, and the run says so on standard error, one line per archive with the reason. The
console and the log show the archive as always."""

import fcntl
import unittest

import board
from board import BANNER_DOS, OLD_COMMENT, TABLE_HEADER, TABLE_RULE, crlf_lines

PLAIN_TEMPLATE = crlf_lines(b"Uploaded to The Test Board")
DESC_TEMPLATE = crlf_lines(b"The Test Board", b"#DESCRIPTION#")
NAMES = ["FOO.ZIP", "BAR.ZIP"]
FOO_ENTRY = b"FOO.ZIP  Foo, the tool"
STAMPED = {
    "FOO.ZIP": crlf_lines(b"The Test Board", TABLE_HEADER, TABLE_RULE, b" " + FOO_ENTRY),
    "BAR.ZIP": PLAIN_TEMPLATE,
}


class NotStamped(board.Check):
    def hold(self, host_path):
        """Holds the file as a sysop's `flock -x FILE command` does, until the test ends."""
        f = open(host_path, "rb")
        self.addCleanup(f.close)
        fcntl.flock(f, fcntl.LOCK_EX)

    def test_each_archive_left_alone_gets_a_line_with_the_reason(self):
        cases = [
            ("the plain template is missing", "NO_ASC", None,
             b"the banner template C:\\KELVO\\KELVO.ASC could not be read"),
            ("the description template is held by another program", "HOLD_MAC", None,
             b"the banner template C:\\KELVO\\KELVO.MAC could not be read"),
            ("the description list is held by another program", "HOLD_LIST", None,
             b"the description list C:\\RA\\FID\\FILE_ID.3 could not be read"),
            ("the banner file's folder is missing", "", {"TEMP": "C:\\NODIR"},
             b"the banner file C:\\NODIR\\BANNER$$.TMP could not be written"),
        ]
        for name, arrange, env, reason in cases:
            with self.subTest(name):
                b = board.Board()
                self.addCleanup(b.cleanup)
                b.write_config()
                b.write_templates(plain=None if arrange == "NO_ASC" else PLAIN_TEMPLATE,
                                  desc=DESC_TEMPLATE)
                # FOO.ZIP has an entry and needs the description template, BAR.ZIP has none
                # and needs the plain one; both need the list and the banner file.
                b.write_desc_list(crlf_lines(FOO_ENTRY))
                paths = [b.make_small_zip(n, comment=OLD_COMMENT) for n in NAMES]
                if arrange == "HOLD_MAC":
                    self.hold(b.host("C:\\KELVO\\KELVO.MAC"))
                if arrange == "HOLD_LIST":
                    self.hold(b.host("C:\\RA\\FID\\FILE_ID.3"))
                failing = {"NO_ASC": {"BAR.ZIP"}, "HOLD_MAC": {"FOO.ZIP"}}.get(arrange, set(NAMES))

                result = b.run(env=env)

                self.assert_orderly(result)
                shown = board.console_names(result.console)
                self.assertEqual(sorted(shown), sorted(n.encode() for n in NAMES))
                self.assertEqual(
                    result.stderr,
                    b"".join(b"KELVO: C:\\CD\\3\\%s not stamped: %s\n" % (n, reason)
                             for n in shown if n.decode() in failing))
                with open(b.log_host(), "rb") as f:
                    logged = board.logged_paths(f.read())
                self.assertEqual(logged, [b"C:\\CD\\3\\" + n for n in shown])
                for n, path in zip(NAMES, paths):
                    if n in failing:
                        self.assertEqual(board.zip_comment(path), OLD_COMMENT, n)
                        self.assertEqual(board.unzip_comment(path),
                                         board.unzip_view(OLD_COMMENT), n)
                    else:
                        self.assertEqual(board.zip_comment(path), STAMPED[n], n)
                self.assertFalse(b.exists(BANNER_DOS))


if __name__ == "__main__":
    unittest.main()
