"""The start of a run: the banner line on the console, finding CONFIG.RA, and /HIGH."""

import os
import unittest

import board
from board import BANNER_LINE, COLOUR_START, CONFIG_ERROR, SGR_RESET, SGR_REVERSE
PLAIN_TEMPLATE = b"Uploaded to the Test Board\r\n"


def ready_board(**config):
    b = board.Board()
    b.write_config(**config)
    b.write_templates(plain=PLAIN_TEMPLATE)
    return b


def runs_after_banner(console):
    """(SGR in force, text) for everything the console shows after the banner line."""
    runs = board.styled_runs(console)
    first = next(i for i, (_, text) in enumerate(runs) if BANNER_LINE in text)
    return runs[first + 1 :]


class BannerLine(unittest.TestCase):
    def setUp(self):
        self.board = ready_board()
        self.addCleanup(self.board.cleanup)

    def check_orderly(self, result):
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.stdout, b"", result)

    def test_colour_shows_the_banner_in_bright_white_on_blue_and_nothing_else(self):
        # An empty line, the banner in 0x1F, the terminal's colours back before the line end.
        result = self.board.run()
        self.check_orderly(result)
        self.assertEqual(result.console, COLOUR_START)

    def test_colour_archive_lines_are_in_the_terminal_colours(self):
        self.board.make_zip("FOO.ZIP")
        self.board.make_zip("BAR.ZIP")
        result = self.board.run()
        self.check_orderly(result)
        self.assertTrue(result.console.startswith(COLOUR_START), result)
        for style, text in runs_after_banner(result.console):
            self.assertEqual(style, (), (style, text))
        self.assertEqual(sorted(board.console_names(result.console)), [b"BAR.ZIP", b"FOO.ZIP"])

    def test_no_color_shows_reverse_video_that_stays_for_later_lines(self):
        self.board.make_zip("FOO.ZIP")
        self.board.make_zip("BAR.ZIP")
        result = self.board.run(env={"NO_COLOR": "1"})
        self.check_orderly(result)
        start = b"\r\n" + SGR_REVERSE + BANNER_LINE + b"\r\n"
        self.assertTrue(result.console.startswith(start), result)
        lines = [(style, text) for style, text in runs_after_banner(result.console) if text.strip()]
        self.assertEqual(len(lines), 2, result)
        for style, text in lines:
            self.assertEqual(style, (b"7",), (style, text))
        # The user's terminal gets its own colours back at the end.
        self.assertTrue(result.console.endswith(SGR_RESET), result)

    def test_no_color_error_message_is_in_reverse_video_too(self):
        os.remove(self.board.host("C:\\RA\\CONFIG.RA"))
        result = self.board.run(env={"NO_COLOR": "1"})
        self.check_orderly(result)
        self.assertEqual(
            result.console,
            b"\r\n" + SGR_REVERSE + BANNER_LINE + b"\r\n" + CONFIG_ERROR + b"\r\n" + SGR_RESET,
        )

    def test_empty_no_color_means_colour(self):
        result = self.board.run(env={"NO_COLOR": ""})
        self.check_orderly(result)
        self.assertEqual(result.console, COLOUR_START)

    def test_dumb_or_missing_terminal_type_writes_no_escape_at_all(self):
        self.board.make_zip("FOO.ZIP")
        for term in ("dumb", None, ""):
            for no_color in (None, "1"):
                with self.subTest(term=term, no_color=no_color):
                    result = self.board.run(env={"TERM": term, "NO_COLOR": no_color})
                    self.check_orderly(result)
                    self.assertEqual(
                        result.console, b"\r\n" + BANNER_LINE + b"\r\nKELVO : FOO.ZIP\r\n"
                    )


class MissingConfiguration(unittest.TestCase):
    """Every way of finding no CONFIG.RA ends the run with one message and exit code 0."""

    def test_no_configuration_read(self):
        def ra_unset(b):
            return {"RA": None}, b.host("C:\\CD")

        def ra_empty(b):
            return {"RA": ""}, b.host("C:\\CD\\" + b.node)

        def is_directory(b):
            os.remove(b.host("C:\\RA\\CONFIG.RA"))
            os.mkdir(b.host("C:\\RA\\CONFIG.RA"))
            return {}, None

        def read_only(b):
            board.read_only(b.host("C:\\RA\\CONFIG.RA"))
            return {}, None

        def missing(b):
            os.remove(b.host("C:\\RA\\CONFIG.RA"))
            return {}, None

        def on_a_drive_without_a_folder(b):
            return {"RA": "D:\\RA", "DOSDRIVE_D": None}, None

        for case in (ra_unset, ra_empty, is_directory, read_only, missing,
                     on_a_drive_without_a_folder):
            with self.subTest(case=case.__name__), ready_board() as b:
                archive = b.make_zip("FOO.ZIP", comment=b"old comment")
                before = board.zip_comment(archive)
                env, cwd = case(b)
                tree = b.tree()
                result = b.run(env=env, cwd=cwd)
                self.assertEqual(result.exit_code, 0, result)
                self.assertEqual(result.stdout, b"", result)
                self.assertEqual(result.console, COLOUR_START + CONFIG_ERROR + b"\r\n")
                # Nothing logged, nothing created, the archive untouched.
                self.assertEqual(b.tree(), tree)
                self.assertEqual(board.zip_comment(archive), before)


class ConfigurationFound(unittest.TestCase):
    def check_read(self, b, result, log_name="RA3.LOG"):
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.stdout, b"", result)
        self.assertNotIn(CONFIG_ERROR, result.console)
        self.assertEqual(board.console_names(result.console), [b"FOO.ZIP"], result)
        with open(b.log_host(log_name), "rb") as f:
            self.assertIn(b'Rebanning file "C:\\CD\\3\\FOO.ZIP"\r\n', f.read())
        self.assertEqual(board.zip_comment(os.path.join(b.work_dir(), "FOO.ZIP")), PLAIN_TEMPLATE)

    def test_root_of_the_current_drive_when_ra_is_unset(self):
        with ready_board(dos_path="C:\\CONFIG.RA") as b:
            b.make_zip("FOO.ZIP")
            self.assertFalse(b.exists("C:\\RA\\CONFIG.RA"))
            self.check_read(b, b.run(env={"RA": None}, cwd=b.host("C:\\CD\\3")))

    def test_ra_spellings(self):
        for ra in ("C:\\RA", "C:\\RA\\", "C:\\RA\\\\", "c:\\ra", "C:/RA"):
            with self.subTest(ra=ra), ready_board() as b:
                b.make_zip("FOO.ZIP")
                self.check_read(b, b.run(env={"RA": ra}))

    def test_short_file_reads_as_zeros_past_its_end(self):
        # Cut right after the work root: everything beyond reads as nothing.
        with ready_board() as b:
            b.make_zip("FOO.ZIP")
            data = board.config_ra("C:\\RA\\RA*N.LOG", 0, "C:\\RA\\FID", "C:\\CD")
            b.write("C:\\RA\\CONFIG.RA", data[: board.WORK_ROOT_OFFSET + 1 + len("C:\\CD")])
            self.check_read(b, b.run())


class HighOption(unittest.TestCase):
    def setUp(self):
        self.board = ready_board(log_path="C:\\RA\\KELVO.LOG")
        self.addCleanup(self.board.cleanup)
        self.board.make_zip("FOO.ZIP")

    def test_screen_is_cleared_before_the_banner(self):
        for args in (["3", "/high"], ["3", "x", "/HIGH"], ["3", "/High", "/high"]):
            with self.subTest(args=args):
                result = self.board.run(args=args)
                self.assertEqual(result.exit_code, 0, result)
                self.assertEqual(result.stdout, b"", result)
                clear = result.console.find(board.CLEAR_SCREEN)
                self.assertGreaterEqual(clear, 0, result)
                self.assertLess(clear, result.console.find(BANNER_LINE), result)
                # The colours are the terminal's own again when the banner line begins.
                self.assertTrue(result.console.endswith(COLOUR_START + b"KELVO : FOO.ZIP\r\n"))

    def test_only_the_whole_word_switches(self):
        for args in (["3", "/HIGHER"], ["3", "-high"], ["3", "HIGH"]):
            with self.subTest(args=args):
                result = self.board.run(args=args)
                self.assertEqual(result.exit_code, 0, result)
                self.assertEqual(result.console, COLOUR_START + b"KELVO : FOO.ZIP\r\n")

    def test_high_first_is_the_node_argument_as_well(self):
        os.makedirs(self.board.host("C:\\CD\\high"))
        self.board.make_zip("NODE.ZIP", folder=self.board.host("C:\\CD\\high"))
        result = self.board.run(args=["/HIGH"])
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn(board.CLEAR_SCREEN, result.console)
        self.assertEqual(board.console_names(result.console), [b"NODE.ZIP"])
        with open(self.board.log_host("KELVO.LOG"), "rb") as f:
            self.assertTrue(f.read().endswith(b'Rebanning file "C:\\CD\\/HIGH\\NODE.ZIP"\r\n'))


if __name__ == "__main__":
    unittest.main()
