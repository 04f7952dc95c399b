"""An archive whose banner could not be composed is not handed to the archiver: it keeps its
comment, and the run says so on standard error, one line per archive with the reason. The
console and the log's "Rebanning file" line show the archive as always; the log's next line
says in a few words that it was not stamped, and why."""

import fcntl
import os
import subprocess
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
             b"the banner template C:\\KELVO\\KELVO.ASC could not be read",
             b"the banner template could not be read"),
            ("the description template is held by another program", "HOLD_MAC", None,
             b"the banner template C:\\KELVO\\KELVO.MAC could not be read",
             b"the banner template could not be read"),
            ("the description list is held by another program", "HOLD_LIST", None,
             b"the description list C:\\RA\\FID\\FILE_ID.3 could not be read",
             b"the description list could not be read"),
            ("the banner file's folder is missing", "", {"TEMP": "C:\\NODIR"},
             b"the banner file C:\\NODIR\\BANNER$$.TMP could not be written",
             b"the banner file could not be written"),
        ]
        for name, arrange, env, reason, brief in cases:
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
                    log = f.read()
                self.assertEqual(board.logged_paths(log), [b"C:\\CD\\3\\" + n for n in shown])
                self.assertEqual(board.not_stamped_lines(log),
                                 [(b"C:\\CD\\3\\" + n, brief) for n in shown
                                  if n.decode() in failing])
                for n, path in zip(NAMES, paths):
                    if n in failing:
                        self.assertEqual(board.zip_comment(path), OLD_COMMENT, n)
                        self.assertEqual(board.unzip_comment(path),
                                         board.unzip_view(OLD_COMMENT), n)
                    else:
                        self.assertEqual(board.zip_comment(path), STAMPED[n], n)
                self.assertFalse(b.exists(BANNER_DOS))

    def test_an_archive_the_interpreter_or_the_archiver_did_not_stamp_is_named(self):
        archiver_refused = b"the archiver C:\\KELVO\\PKZIP.EXE refused it (exit code 1)"
        not_started = b"the command interpreter could not be started"
        refused = b"the archiver refused it"
        cases = [
            ("COMSPEC names a missing interpreter", {"COMSPEC": "C:\\KELVO\\NOSUCH.COM"}, None,
             set(NAMES), b"the command interpreter C:\\KELVO\\NOSUCH.COM could not be started: "
             b"it is not there", not_started),
            ("no COMSPEC", {"COMSPEC": None}, None, set(NAMES),
             b"COMSPEC names no command interpreter", b"COMSPEC names no command interpreter"),
            ("an interpreter script whose own interpreter is missing",
             {"COMSPEC": "C:\\KELVO\\SCRIPT.COM"}, "SCRIPT", set(NAMES),
             b"the command interpreter C:\\KELVO\\SCRIPT.COM could not be started: what it "
             b"needs to start is missing (the interpreter its #! line names?)", not_started),
            ("a host-style PATH", {"PATH": "/usr/bin:/bin"}, None, set(NAMES),
             b"PKZIP.EXE was not found along PATH /usr/bin:/bin", b"PKZIP.EXE was not found"),
            ("no ZIP archive", None, "NOT_ZIP", {"BAR.ZIP"}, archiver_refused, refused),
            ("a cut-off archive", None, "CUT", {"BAR.ZIP"}, archiver_refused, refused),
            ("a read-only archive", None, "READ_ONLY", {"BAR.ZIP"}, archiver_refused, refused),
            ("an archiver that cannot be started", None, "ARCHIVER_SCRIPT", set(NAMES),
             b"the command interpreter could not start the archiver C:\\KELVO\\PKZIP.EXE",
             b"the archiver could not be started"),
            ("an archiver ended by a signal", None, "ARCHIVER_KILLED", set(NAMES),
             b"the archiver was ended by signal 9", b"the archiver was ended by a signal"),
        ]
        for name, env, arrange, failing, reason, brief in cases:
            with self.subTest(name):
                b = board.Board()
                self.addCleanup(b.cleanup)
                b.write_config()
                b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
                b.write_desc_list(crlf_lines(FOO_ENTRY))
                paths = dict((n, b.make_small_zip(n, comment=OLD_COMMENT)) for n in NAMES)
                bar = paths["BAR.ZIP"]
                if arrange == "SCRIPT":
                    script = b.write("C:\\KELVO\\SCRIPT.COM", b"#!/nonexistent/sh\n")
                    os.chmod(script, 0o755)
                elif arrange == "NOT_ZIP":
                    b.write("C:\\CD\\3\\BAR.ZIP", b"plain text, no archive\r\n")
                elif arrange == "CUT":
                    os.truncate(bar, os.path.getsize(bar) - 10)
                elif arrange == "READ_ONLY":
                    board.read_only(bar)
                elif arrange in ("ARCHIVER_SCRIPT", "ARCHIVER_KILLED"):
                    text = (b"#!/nonexistent/sh\n" if arrange == "ARCHIVER_SCRIPT"
                            else b"#!/bin/sh\nkill -9 $$\n")
                    os.chmod(b.write("C:\\KELVO\\PKZIP.EXE", text), 0o755)
                before = open(bar, "rb").read()

                result = b.run(env=env)

                self.assert_orderly(result)
                shown = board.console_names(result.console)
                self.assertEqual(sorted(shown), sorted(n.encode() for n in NAMES))
                with open(b.log_host(), "rb") as f:
                    log = f.read()
                self.assertEqual(board.logged_paths(log), [b"C:\\CD\\3\\" + n for n in shown])
                self.assertEqual(board.not_stamped_lines(log),
                                 [(b"C:\\CD\\3\\" + n, brief) for n in shown
                                  if n.decode() in failing])
                ours = [line for line in result.stderr.splitlines() if line.startswith(b"KELVO: ")]
                self.assertEqual(
                    ours, [b"KELVO: C:\\CD\\3\\%s not stamped: %s" % (n, reason)
                           for n in shown if n.decode() in failing], result.stderr)
                # What the interpreter and the archiver say of their own names the archive.
                for line in result.stderr.splitlines():
                    self.assertIn(b"C:\\CD\\3\\", line)
                for n, path in paths.items():
                    if n in failing:
                        self.assertEqual(open(path, "rb").read() if n == "BAR.ZIP" else
                                         board.zip_comment(path),
                                         before if n == "BAR.ZIP" else OLD_COMMENT, n)
                    else:
                        self.assertEqual(board.zip_comment(path), STAMPED[n], n)

    def test_the_not_stamped_line_follows_the_logs_style(self):
        for style in (0, 1):
            with self.subTest(style=style):
                b = board.Board()
                self.addCleanup(b.cleanup)
                b.write_config(log_style=style)
                b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
                b.write("C:\\CD\\3\\BAR.ZIP", b"plain text, no archive\r\n")
                result = b.run()
                self.assert_orderly(result)
                with open(b.log_host(), "rb") as f:
                    log = f.read()
                self.assertEqual(len(board.split_crlf(log)), 2, log)
                self.assertEqual(board.not_stamped_lines(log, style),
                                 [(b"C:\\CD\\3\\BAR.ZIP", b"the archiver refused it")])

    def test_a_reader_of_standard_error_that_went_away_does_not_end_the_run(self):
        # As when the wrapper that reads KELVO's standard error is ended mid-run: every line
        # written there fails, and the archives after it must still be stamped.
        b = board.Board()
        self.addCleanup(b.cleanup)
        b.write_config()
        b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
        b.write_desc_list(b"")
        good = [b.make_small_zip("GOOD%d.ZIP" % i, comment=OLD_COMMENT) for i in range(4)]
        for i in range(4):
            b.write("C:\\CD\\3\\BAD%d.ZIP" % i, b"plain text, no archive\r\n")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run([b.host("C:\\KELVO\\KELVO"), b.node], env=b.environment(),
                                    cwd=b.root, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=write_end,
                                    timeout=board.RUN_TIMEOUT_S)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 0)
        for path in good:
            self.assertEqual(board.zip_comment(path), PLAIN_TEMPLATE, path)
        with open(b.log_host(), "rb") as f:
            self.assertEqual(len(board.logged_paths(f.read())), 8)


if __name__ == "__main__":
    unittest.main()
