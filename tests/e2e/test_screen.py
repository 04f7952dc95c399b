"""What reaches the sysop's eyes: the console and standard error speak the locale's character
set (UTF-8 where LC_ALL, LC_CTYPE or LANG say so, CP437 bytes as they stand where not), while
the log keeps CP437; the check shows host names' control characters escaped; and without a
UTF-8 locale a run and the check say that dosemu2 then names the work folder's files unlike
KELVO."""

import os
import unittest

import board
from board import crlf_lines

PLAIN_TEMPLATE = crlf_lines(b"Uploaded to The Test Board")
# A host name beyond ASCII, its DOS name in CP437, and that name in UTF-8.
NANDU_HOST = "\u00f1and\u00fa.zip"
NANDU_DOS = b"\xa5ANDU.ZIP"
NANDU_UTF8 = "\u00d1ANDU.ZIP".encode()
CAFE_HOST = "caf\u00e9.zip"
CAFE_DOS = b"CAF\x90.ZIP"
CAFE_UTF8 = "CAF\u00c9.ZIP".encode()
LOCALE_LINE = b"holds names beyond ASCII, and the locale is not UTF-8"

UTF8 = {"LANG": "C.UTF-8", "LC_ALL": None, "LC_CTYPE": None}
NOT_UTF8 = {"LANG": "C", "LC_ALL": None, "LC_CTYPE": None}
# LC_ALL wins over LANG, as in the C library.
LC_ALL_C = {"LANG": "C.UTF-8", "LC_ALL": "C", "LC_CTYPE": None}


class Screen(board.Check):
    def board_with_names(self):
        """ñandú.zip, which the archiver stamps, and café.zip, which is no archive."""
        b = self.new_board(plain=PLAIN_TEMPLATE)
        b.make_small_zip(NANDU_HOST, comment=board.OLD_COMMENT)
        with open(os.path.join(b.work_dir(), CAFE_HOST), "wb") as f:
            f.write(b"plain text, no archive\r\n")
        return b

    def test_names_on_the_console_and_standard_error_in_the_locales_character_set(self):
        cases = [
            ("UTF-8", UTF8, NANDU_UTF8, CAFE_UTF8, False),
            ("C", NOT_UTF8, NANDU_DOS, CAFE_DOS, True),
            ("LC_ALL=C over a UTF-8 LANG", LC_ALL_C, NANDU_DOS, CAFE_DOS, True),
        ]
        for name, env, nandu, cafe, warned in cases:
            with self.subTest(name):
                b = self.board_with_names()
                result = b.run(env=env)
                self.assert_orderly(result)
                self.assertEqual(sorted(board.console_names(result.console)),
                                 sorted([nandu, cafe]), result.console)
                errors = result.stderr.splitlines()
                self.assertIn(b"KELVO: C:\\CD\\3\\" + cafe + b" not stamped: the archiver "
                              b"C:\\KELVO\\PKZIP.EXE refused it (exit code 1)", errors)
                # The archiver's own line names the archive alike.
                self.assertIn(b"kelvo-zipcomment: C:\\CD\\3\\" + cafe + b": not a ZIP archive",
                              errors)
                locale_lines = [line for line in errors if LOCALE_LINE in line]
                self.assertEqual(len(locale_lines), 1 if warned else 0, result.stderr)
                if warned:
                    self.assertIn(b"(LC_ALL=C)" if "LC_ALL" in name else b"(LANG=C)",
                                  locale_lines[0])
                if env is UTF8:
                    result.console.decode("utf-8")
                    result.stderr.decode("utf-8")
                # The board's log stays in CP437, whatever the terminal takes.
                with open(b.log_host(), "rb") as f:
                    log = f.read()
                self.assertEqual(sorted(board.logged_paths(log)),
                                 sorted([b"C:\\CD\\3\\" + NANDU_DOS, b"C:\\CD\\3\\" + CAFE_DOS]))
                self.assertEqual(board.not_stamped_lines(log),
                                 [(b"C:\\CD\\3\\" + CAFE_DOS, b"the archiver refused it")])
                self.assertEqual(board.zip_comment(os.path.join(b.work_dir(), NANDU_HOST)),
                                 PLAIN_TEMPLATE)

    def test_an_ascii_work_folder_gets_no_locale_line(self):
        b = self.new_board(plain=PLAIN_TEMPLATE)
        b.make_small_zip("PLAIN.ZIP")
        result = b.run(env=NOT_UTF8)
        self.assert_orderly(result)
        self.assertEqual(result.stderr, b"")
        self.assertNotIn(b"locale", b.run(["--check", b.node], env=NOT_UTF8).stdout)

    def test_the_check_shows_names_in_the_locales_character_set(self):
        cases = [("UTF-8", UTF8, NANDU_UTF8, CAFE_UTF8), ("C", NOT_UTF8, NANDU_DOS, CAFE_DOS)]
        for name, env, nandu, cafe in cases:
            with self.subTest(name):
                b = self.board_with_names()
                result = b.run(["--check", b.node], env=env)
                out = result.stdout
                self.assertIn(b"Archive         " + nandu + b" = " +
                              os.path.join(b.work_dir(), NANDU_HOST).encode(), out)
                self.assertIn(b"error: C:\\CD\\3\\" + cafe + b" would not be stamped", out)
                if env is UTF8:
                    out.decode("utf-8")
                    self.assertNotIn(LOCALE_LINE, out)
                else:
                    self.assertIn(b"warning: the locale is not UTF-8 (LANG=C), and the work "
                                  b"folder C:\\CD\\3 holds names beyond ASCII", out)

    def test_the_check_shows_control_characters_of_host_names_escaped(self):
        cases = [
            ("a title and a cleared screen", "\x1b]0;owned\x07\x1b[2J.zip",
             b"\\x1B]0;owned\\x07\\x1B[2J.zip"),
            ("a forged verdict", "x\r\nA run for node 3 would work.\r\n.zip",
             b"x\\x0D\\x0AA run for node 3 would work.\\x0D\\x0A.zip"),
        ]
        for name, host_name, shown in cases:
            for env in (UTF8, NOT_UTF8):
                with self.subTest(name, lang=env["LANG"]):
                    b = self.new_board(plain=PLAIN_TEMPLATE)
                    b.make_small_zip(host_name)
                    result = b.run(["--check", b.node], env=env)
                    out = result.stdout
                    # No byte that moves the cursor or ends a line, but the lines' own ends.
                    self.assertFalse(any(c < 0x20 and c != 0x0A or c == 0x7F for c in out), out)
                    self.assertIn(shown, out)
                    verdicts = [line for line in out.split(b"\n") if line.startswith(b"A run ")]
                    self.assertEqual(len(verdicts), 1, out)
                    self.assertEqual(result.console, b"")


if __name__ == "__main__":
    unittest.main()
