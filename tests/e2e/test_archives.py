"""Whole runs on a node's work directory: console lines, log lines, the archives' new
comments, the command that sets them, and the ends that must not touch an archive."""

import os
import re
import unittest

import board
from board import COLOUR_START, OLD_COMMENT, OLD_MTIME_S, TABLE_HEADER, TABLE_RULE, crlf_lines

# The plain template's last line has no line end: the banner ends it with CR LF.
PLAIN_TEMPLATE = (
    b"\xc9\xcd\xcd\xcd\xbb Uploaded to The Test Board\r\n"
    b"  Call us at 555-0100, 24 hours\r\n"
    b"\xc8\xcd\xcd\xcd\xbc"
)
PLAIN_BANNER = PLAIN_TEMPLATE + b"\r\n"

DESC_TEMPLATE = (
    b"\xda\xc4\xc4 The Test Board \xc4\xc4\xbf\r\n"
    b"  #Description#  \r\n"
    b"\xc0\xc4\xc4 enjoy \xc4\xc4\xd9\r\n"
)
DESC_LIST = (
    b"FOO.ZIP   Foo utilities v2\r\n"
    b"  for DOS and OS/2\r\n"
    b"OTHER.ZIP Something else\r\n"
    b"  not ours\r\n"
    b"LOWER.ZIP A lower-case upload\r\n"
)


def desc_banner(*lines):
    return crlf_lines(
        b"\xda\xc4\xc4 The Test Board \xc4\xc4\xbf",
        TABLE_HEADER,
        TABLE_RULE,
        *(b" " + line for line in lines),
        b"\xc0\xc4\xc4 enjoy \xc4\xc4\xd9",
    )


FOO_BANNER = desc_banner(b"FOO.ZIP   Foo utilities v2", b"  for DOS and OS/2")
LOWER_BANNER = desc_banner(b"LOWER.ZIP A lower-case upload")


# An 8.3 name as the directory search shows it.
SHORT_NAME = re.compile(rb"[A-Z0-9$#@()!%{}`~_\-'^&\x80-\xff]{1,8}\.ZIP")


def ready_board(**config):
    b = board.Board()
    b.write_config(**config)
    b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
    return b


def listed(folder, shown):
    """The DOS names of the archives in the host directory's own order."""
    return [shown[name] for name in os.listdir(folder) if name in shown]


class Check(board.Check):
    def assert_no_banner_file(self, b):
        self.assertEqual(os.listdir(b.host("C:\\TEMP")), [])


class WholeRun(Check):
    """One run over a node with archives of every kind the board meets."""

    # host name -> (DOS name, old comment, expected new comment)
    ARCHIVES = {
        "FOO.ZIP": (b"FOO.ZIP", OLD_COMMENT, FOO_BANNER),
        "PLAIN.ZIP": (b"PLAIN.ZIP", None, PLAIN_BANNER),
        "lower.zip": (b"LOWER.ZIP", OLD_COMMENT, LOWER_BANNER),
        "a-long-archive-name.zip": (b"A-LON~UD.ZIP", None, PLAIN_BANNER),
        ".hidden.zip": (b"HIDDE~RV.ZIP", b"x", PLAIN_BANNER),
        "ABCDEFGH.ZIP": (b"ABCDEFGH.ZIP", None, PLAIN_BANNER),
    }

    @classmethod
    def setUpClass(cls):
        cls.board = ready_board()
        b = cls.board
        b.write_desc_list(DESC_LIST)
        cls.contents = {}
        for host_name, (_, comment, _) in cls.ARCHIVES.items():
            path = b.make_zip(host_name, comment=comment, mtime_s=OLD_MTIME_S)
            cls.contents[host_name] = board.zip_contents(path)
        with open(os.path.join(b.work_dir(), "README.TXT"), "wb") as f:
            f.write(b"not an archive\r\n")
        cls.order = listed(b.work_dir(), {h: a[0] for h, a in cls.ARCHIVES.items()})
        cls.result = b.run()

    @classmethod
    def tearDownClass(cls):
        cls.board.cleanup()

    def test_ends_orderly(self):
        self.assert_orderly(self.result)
        self.assert_no_banner_file(self.board)

    def test_console_shows_each_archive_in_directory_order(self):
        expected = COLOUR_START + b"".join(b"KELVO : %s\r\n" % name for name in self.order)
        self.assertEqual(self.result.console, expected)

    def test_log_has_a_line_per_archive_in_the_same_order(self):
        with open(self.board.log_host(), "rb") as f:
            data = f.read()
        paths = [b"C:\\CD\\3\\" + name for name in self.order]
        self.assert_log(data, self.result, paths)

    def test_each_archive_has_its_banner_and_its_entries_and_date(self):
        for host_name, (_, _, banner) in self.ARCHIVES.items():
            with self.subTest(archive=host_name):
                path = os.path.join(self.board.work_dir(), host_name)
                self.assert_comment(path, banner)
                self.assertEqual(board.zip_contents(path), self.contents[host_name])
                self.assertEqual(os.stat(path).st_mtime, OLD_MTIME_S)

    def test_other_files_are_left_alone(self):
        with open(os.path.join(self.board.work_dir(), "README.TXT"), "rb") as f:
            self.assertEqual(f.read(), b"not an archive\r\n")


class LogStyles(Check):
    def run_styled(self, style, old_log=None):
        b = ready_board(log_style=style)
        self.addCleanup(b.cleanup)
        if old_log is not None:
            with open(b.log_host(), "wb") as f:
                f.write(old_log)
        for name in ("ONE.ZIP", "TWO.ZIP"):
            b.make_zip(name)
        order = listed(b.work_dir(), {"ONE.ZIP": b"ONE.ZIP", "TWO.ZIP": b"TWO.ZIP"})
        result = b.run()
        self.assert_orderly(result)
        for name in order:
            self.assert_comment(os.path.join(b.work_dir(), name.decode()), PLAIN_BANNER)
        with open(b.log_host(), "rb") as f:
            return result, [b"C:\\CD\\3\\" + n for n in order], f.read()

    def test_defined_styles(self):
        for style in (0, 1):
            with self.subTest(style=style):
                result, paths, data = self.run_styled(style)
                self.assert_log(data, result, paths, style)

    def test_existing_log_is_appended_after_its_end_mark(self):
        earlier = b"+ 01-Jan 00:00:00 RA   Node 3 up\r\n"
        for style in (0, 1):
            for mark in (b"", b"\x1a", b"\x1a\x1a\x00"):
                with self.subTest(style=style, mark=mark):
                    result, paths, data = self.run_styled(style, earlier + mark)
                    self.assertTrue(data.startswith(earlier), data)
                    self.assert_log(data[len(earlier) :], result, paths, style)

    def test_other_styles_write_no_line(self):
        for style in (2, 5, 255):
            with self.subTest(style=style):
                _, _, data = self.run_styled(style)
                self.assertEqual(data, b"")
                _, _, data = self.run_styled(style, b"kept\r\n")
                self.assertEqual(data, b"kept\r\n")


class CommandTail(Check):
    """The command the interpreter gets, recorded by an interpreter of the test's own."""

    def record(self, work_root, names=("FOO.ZIP",)):
        b = ready_board(work_root=work_root)
        self.addCleanup(b.cleanup)
        b.install_recording_interpreter()
        for name in names:
            b.make_zip(name)
        order = listed(b.work_dir(), {n: n.encode() for n in names})
        result = b.run()
        self.assert_orderly(result)
        self.assert_no_banner_file(b)
        return result, order, b.recorded_calls()

    def test_tail_is_one_argument_built_exactly(self):
        for work_root, work_dir in (("C:\\CD", b"C:\\CD\\3"), ("C:\\CD\\", b"C:\\CD\\\\3")):
            with self.subTest(work_root=work_root):
                result, order, calls = self.record(work_root, ("FOO.ZIP", "ABCDEFGH.ZIP"))
                self.assertEqual(len(calls), len(order))
                for position, (name, (args, banner_file, log)) in enumerate(zip(order, calls)):
                    archive = work_dir + b"\\" + name
                    self.assertEqual(
                        args,
                        [b"/CC:\\KELVO\\PKZIP.EXE -Z -k " + archive
                         + b" <C:\\TEMP\\BANNER$$.TMP >NUL"],
                    )
                    # While the interpreter runs, the banner is written and the archive
                    # already logged.
                    self.assertEqual(banner_file, PLAIN_BANNER)
                    lines = board.split_crlf(log)
                    self.assertEqual(len(lines), position + 1, log)
                    self.assertTrue(lines[-1].endswith(b'Rebanning file "' + archive + b'"'))


class ArchiverMissing(Check):
    def test_lines_are_written_and_no_archive_changes(self):
        for path in (None, "/usr/bin:/bin", "C:\\NOWHERE;C:\\TEMP", ""):
            with self.subTest(path=path), ready_board() as b:
                archive = b.make_zip("FOO.ZIP", comment=OLD_COMMENT, mtime_s=OLD_MTIME_S)
                contents = board.zip_contents(archive)
                result = b.run(env={"PATH": path})
                self.assert_orderly(result)
                self.assertEqual(result.console, COLOUR_START + b"KELVO : FOO.ZIP\r\n")
                with open(b.log_host(), "rb") as f:
                    self.assert_log(f.read(), result, [b"C:\\CD\\3\\FOO.ZIP"])
                # The interpreter is asked all the same, and fails on the empty program.
                self.assertIn(b"Bad command or file name", result.stderr)
                self.assert_comment(archive, OLD_COMMENT)
                self.assertEqual(board.zip_contents(archive), contents)
                self.assertEqual(os.stat(archive).st_mtime, OLD_MTIME_S)
                self.assert_no_banner_file(b)

    def test_tail_starts_with_the_options(self):
        with ready_board() as b:
            b.install_recording_interpreter()
            b.make_zip("FOO.ZIP")
            result = b.run(env={"PATH": None})
            self.assert_orderly(result)
            self.assertEqual(
                [args for args, _, _ in b.recorded_calls()],
                [[b"/C -Z -k C:\\CD\\3\\FOO.ZIP <C:\\TEMP\\BANNER$$.TMP >NUL"]],
            )


class InterpreterMissing(Check):
    def test_every_archive_is_still_announced_and_none_changes(self):
        for comspec in (None, "", "C:\\KELVO\\NOSUCH.COM", "C:\\KELVO"):
            with self.subTest(comspec=comspec), ready_board() as b:
                first = b.make_zip("FOO.ZIP", comment=OLD_COMMENT, mtime_s=OLD_MTIME_S)
                second = b.make_zip("BAR.ZIP", comment=OLD_COMMENT, mtime_s=OLD_MTIME_S)
                result = b.run(env={"COMSPEC": comspec})
                self.assert_orderly(result)
                names = board.console_names(result.console)
                self.assertEqual(sorted(names), [b"BAR.ZIP", b"FOO.ZIP"])
                with open(b.log_host(), "rb") as f:
                    self.assert_log(f.read(), result, [b"C:\\CD\\3\\" + n for n in names])
                for archive in (first, second):
                    self.assert_comment(archive, OLD_COMMENT)
                    self.assertEqual(os.stat(archive).st_mtime, OLD_MTIME_S)
                self.assert_no_banner_file(b)


class NothingToDo(Check):
    def test_empty_or_missing_work_directory(self):
        def empty(b):
            pass

        def only_other_files(b):
            b.write("C:\\CD\\3\\FOO.ARJ", b"not a zip")
            b.write("C:\\CD\\3\\ZIP", b"no extension")

        def missing(b):
            os.rmdir(b.work_dir())

        for case in (empty, only_other_files, missing):
            with self.subTest(case=case.__name__), ready_board() as b:
                b.install_recording_interpreter()
                case(b)
                result = b.run()
                self.assert_orderly(result)
                self.assertEqual(result.console, COLOUR_START)
                self.assertEqual(b.recorded_calls(), [])
                # The log is prepared all the same, and left empty.
                with open(b.log_host(), "rb") as f:
                    self.assertEqual(f.read(), b"")


class ManyArchives(Check):
    def test_201_archives_are_all_handled(self):
        with ready_board() as b:
            names = ["A%03d.ZIP" % i for i in range(201)]
            for name in names:
                b.make_small_zip(name, comment=b"old")
            order = listed(b.work_dir(), {n: n.encode() for n in names})
            result = b.run(timeout_s=240)
            self.assert_orderly(result)
            self.assertEqual(
                result.console, COLOUR_START + b"".join(b"KELVO : %s\r\n" % n for n in order)
            )
            with open(b.log_host(), "rb") as f:
                self.assert_log(f.read(), result, [b"C:\\CD\\3\\" + n for n in order])
            for name in names:
                path = os.path.join(b.work_dir(), name)
                self.assertEqual(board.zip_comment(path), PLAIN_BANNER, name)
            self.assert_no_banner_file(b)


class HostileNames(Check):
    """Uploaded names are the callers' choice: none may add a redirection, an option or a
    command, and none may make anything happen but a new comment on that archive."""

    NAMES = [
        "two words.zip",
        "semi;colon.zip",
        "and&and.zip",
        "$(touch canary).zip",
        "`touch canary`.zip",
        ">x.zip",
        "<in.zip",
        "|pipe.zip",
        "-Z.zip",
        "-d.zip",
        "foo.zip >out",
        "bar.zip -d",
        'quote".zip',
        "back\\slash.zip",
    ]

    def make(self, b):
        b.make_zip("PLAIN.ZIP")
        for name in self.NAMES:
            b.make_zip(name, comment=OLD_COMMENT)

    def test_tails_name_only_short_names(self):
        with ready_board() as b:
            b.install_recording_interpreter()
            self.make(b)
            result = b.run()
            self.assert_orderly(result)
            shown = board.console_names(result.console)
            self.assertEqual(len(shown), len(self.NAMES) + 1, result)
            self.assertEqual(len(set(shown)), len(shown), shown)
            calls = b.recorded_calls()
            self.assertEqual(len(calls), len(shown))
            for name, (args, _, _) in zip(shown, calls):
                self.assertRegex(name, SHORT_NAME)
                self.assertEqual(
                    args,
                    [b"/CC:\\KELVO\\PKZIP.EXE -Z -k C:\\CD\\3\\" + name
                     + b" <C:\\TEMP\\BANNER$$.TMP >NUL"],
                )

    def test_archives_get_their_comment_or_stay_as_they_were(self):
        with ready_board() as b:
            self.make(b)
            before = {}
            for name in os.listdir(b.work_dir()):
                path = os.path.join(b.work_dir(), name)
                before[name] = (board.zip_contents(path), board.zip_comment(path))
            tree = b.tree()
            result = b.run()
            self.assert_orderly(result)
            self.assertEqual(len(board.console_names(result.console)), len(self.NAMES) + 1)
            # The log is the only new entry anywhere, the working folder included.
            self.assertEqual(b.tree() - tree, {("c/RA/RA3.LOG", "f")})
            self.assertEqual(tree - b.tree(), set())
            changed = []
            for name, (contents, comment) in before.items():
                path = os.path.join(b.work_dir(), name)
                self.assertEqual(board.zip_contents(path), contents, name)
                self.assertIn(board.zip_comment(path), (comment, PLAIN_BANNER), name)
                self.assertTrue(board.unzip_test(path), name)
                if board.zip_comment(path) == PLAIN_BANNER:
                    changed.append(name)
            # Every one of them is reachable under its short name.
            self.assertEqual(sorted(changed), sorted(before))


class LogDirectoryMissing(Check):
    def test_run_stops_with_code_3_before_any_archive(self):
        with ready_board(log_path="C:\\NOLOG\\RA*N.LOG") as b:
            b.install_recording_interpreter()
            archive = b.make_zip("FOO.ZIP", comment=OLD_COMMENT)
            result = b.run()
            self.assertEqual(result.exit_code, 3, result)
            self.assertRegex(result.stdout, rb"\ARuntime error 003 at [^\r\n]+\.\n\Z")
            self.assertEqual(result.console, COLOUR_START)
            self.assertEqual(b.recorded_calls(), [])
            self.assertEqual(board.zip_comment(archive), OLD_COMMENT)
            self.assertFalse(os.path.exists(b.host("C:\\NOLOG")))


class TemplatesAndList(Check):
    def test_plain_banner_even_for_listed_archives(self):
        with board.Board() as b:
            b.write_config()
            b.write_templates(plain=PLAIN_TEMPLATE)
            b.write_desc_list(DESC_LIST)
            archive = b.make_zip("FOO.ZIP", comment=OLD_COMMENT)
            result = b.run()
            self.assert_orderly(result)
            self.assert_comment(archive, PLAIN_BANNER)

    def test_banner_that_cannot_be_composed_leaves_the_comment(self):
        # An empty or cut banner must not replace a good comment.
        def plain_template_missing(b):
            os.remove(b.host("C:\\KELVO\\KELVO.ASC"))

        def description_list_unreadable(b):
            os.mkdir(b.host("C:\\RA\\FID\\FILE_ID.3"))

        for case in (plain_template_missing, description_list_unreadable):
            with self.subTest(case=case.__name__), ready_board() as b:
                archive = b.make_zip("FOO.ZIP", comment=OLD_COMMENT, mtime_s=OLD_MTIME_S)
                case(b)
                result = b.run()
                self.assert_orderly(result)
                self.assertEqual(result.console, COLOUR_START + b"KELVO : FOO.ZIP\r\n")
                with open(b.log_host(), "rb") as f:
                    self.assert_log(f.read(), result, [b"C:\\CD\\3\\FOO.ZIP"])
                self.assert_comment(archive, OLD_COMMENT)
                self.assertEqual(os.stat(archive).st_mtime, OLD_MTIME_S)
                self.assert_no_banner_file(b)

    def test_description_list_of_another_node_is_not_read(self):
        with ready_board() as b:
            b.write("C:\\RA\\FID\\FILE_ID.4", DESC_LIST)
            archive = b.make_zip("FOO.ZIP")
            result = b.run()
            self.assert_orderly(result)
            self.assert_comment(archive, PLAIN_BANNER)


if __name__ == "__main__":
    unittest.main()
