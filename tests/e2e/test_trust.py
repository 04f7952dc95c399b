"""The programs a run starts, and the interpreters of scripts among them, are trusted only when
no other user could change them or put others in their place: each belongs to the board's
user or to root, and neither it nor a folder or link on the way to it may be written by
others, unless the folder is sticky. An untrusted command interpreter stamps nothing in the
run, said once; an untrusted archiver is refused by the interpreter, for each archive."""

import os
import shutil
import subprocess
import unittest

import board
from board import OLD_COMMENT, crlf_lines
from test_check_table import behind_a_link, give, give_tree, run_as

PLAIN_TEMPLATE = crlf_lines(b"Uploaded to The Test Board")
NAMES = ["BAR.ZIP", "FOO.ZIP"]
THIRD_UID = 65533  # a local user who is neither root nor the board's


def chmod(dos_path, mode):
    return lambda b: os.chmod(b.host(dos_path), mode)


def a_script_for(interpreter_mode, uid=0):
    """COMMAND.COM a script whose interpreter is a copy of /bin/sh in C:\\BIN, with the mode."""
    def change(b):
        os.makedirs(b.host("C:\\BIN"))
        sh = b.host("C:\\BIN\\SH")
        shutil.copy2("/bin/sh", sh)
        os.chmod(sh, interpreter_mode)
        os.lchown(sh, uid, uid)
        os.rename(b.host("C:\\KELVO\\COMMAND.COM"), b.host("C:\\KELVO\\KCOMMAND"))
        script = b.write("C:\\KELVO\\COMMAND.COM",
                         '#!%s\nexec "%s" "$@"\n' % (sh, b.host("C:\\KELVO\\KCOMMAND")))
        os.chmod(script, 0o755)
    return change


def with_acl(entry, dos_path):
    def change(b):
        subprocess.run(["setfacl", "-m", entry, b.host(dos_path)], check=True)
    return change


class Trust(unittest.TestCase):
    def new_board(self):
        b = board.Board()
        self.addCleanup(b.cleanup)
        b.write_config()
        b.write_templates(plain=PLAIN_TEMPLATE)
        paths = [b.make_small_zip(n, comment=OLD_COMMENT) for n in NAMES]
        return b, paths

    def run_case(self, change, who):
        b, paths = self.new_board()
        if who == "owner":
            give_tree(b, board.OTHER_UID)
        change(b)
        env = {"TEMP": "C:\\TEMP"}
        result = run_as(b, who, ["3"], env)
        check = run_as(b, who, ["--check", "3"], env)
        self.assertEqual(result.exit_code, 0, result)
        comments = [board.zip_comment(p) for p in paths]
        return b, result, check, comments

    def test_an_untrusted_interpreter_stamps_nothing_and_says_why_once(self):
        if os.geteuid() != 0:
            self.skipTest("only root may give the programs to other users")
        cases = [
            # name, change, who runs, what the why says ("@" the host path of C:)
            ("another user's COMMAND.COM", give("C:\\KELVO\\COMMAND.COM", THIRD_UID), "root",
             "@/KELVO/COMMAND.COM belongs to uid 65533, not to root (use a file of this "
             "user's own, or chown root @/KELVO/COMMAND.COM)"),
            ("a COMMAND.COM anyone may write", chmod("C:\\KELVO\\COMMAND.COM", 0o777), "root",
             "@/KELVO/COMMAND.COM may be written by other users (chmod go-w "
             "@/KELVO/COMMAND.COM)"),
            ("in a C:\\KELVO anyone may write", chmod("C:\\KELVO", 0o777), "root",
             "@/KELVO may be written by other users (chmod go-w @/KELVO, or chmod +t where "
             "others must write there)"),
            ("behind a link of another user's",
             behind_a_link("C:\\KELVO\\COMMAND.COM", THIRD_UID), "root",
             "@/KELVO/COMMAND.COM is a link of uid 65533, not of root (make it anew as this "
             "user, or chown -h root @/KELVO/COMMAND.COM)"),
            ("a script whose interpreter anyone may write", a_script_for(0o777), "root",
             "the interpreter of the script @/KELVO/COMMAND.COM: @/BIN/SH may be written by "
             "other users (chmod go-w @/BIN/SH)"),
            ("the board's user's tree, and a COMMAND.COM of a third user's",
             give("C:\\KELVO\\COMMAND.COM", THIRD_UID), "owner",
             "@/KELVO/COMMAND.COM belongs to uid 65533, not to user nobody or root (use a file "
             "of this user's own, or chown nobody @/KELVO/COMMAND.COM)"),
        ]
        for name, change, who, why in cases:
            with self.subTest(name):
                if who == "owner":
                    board.skip_unless_other_user(self)
                b, result, check, comments = self.run_case(change, who)
                lines = result.stderr.decode("latin-1").splitlines()
                self.assertEqual(len(lines), 1 + len(NAMES), result)
                self.assertEqual(
                    lines[0],
                    "KELVO: the command interpreter C:\\KELVO\\COMMAND.COM is not trusted, so no "
                    "archive is stamped: " + why.replace("@", b.drive_c))
                self.assertEqual(
                    sorted(lines[1:]),
                    ["KELVO: C:\\CD\\3\\%s not stamped: the command interpreter is not trusted" % n
                     for n in NAMES])
                self.assertEqual(comments, [OLD_COMMENT] * len(NAMES))
                self.assertEqual(check.exit_code, 1, check)
                self.assertIn("error: another user could change the command interpreter "
                              "C:\\KELVO\\COMMAND.COM = %s/KELVO/COMMAND.COM, so the run stamps "
                              "nothing: " % b.drive_c + why.replace("@", b.drive_c),
                              check.stdout.decode("latin-1"))

    def test_an_untrusted_archiver_is_not_started(self):
        if os.geteuid() != 0:
            self.skipTest("only root may give the programs to other users")
        cases = [
            ("another user's PKZIP.EXE", give("C:\\KELVO\\PKZIP.EXE", THIRD_UID),
             "@/KELVO/PKZIP.EXE belongs to uid 65533, not to root"),
            ("a PKZIP.EXE anyone may write", chmod("C:\\KELVO\\PKZIP.EXE", 0o777),
             "@/KELVO/PKZIP.EXE may be written by other users (chmod go-w @/KELVO/PKZIP.EXE)"),
            ("behind a link of another user's", behind_a_link("C:\\KELVO\\PKZIP.EXE", THIRD_UID),
             "@/KELVO/PKZIP.EXE is a link of uid 65533"),
        ]
        for name, change, why in cases:
            with self.subTest(name):
                b, result, check, comments = self.run_case(change, "root")
                why = why.replace("@", b.drive_c)
                lines = result.stderr.decode("latin-1").splitlines()
                self.assertEqual(len(lines), 2 * len(NAMES), result)
                for n in NAMES:
                    tail = "C:\\KELVO\\PKZIP.EXE -Z -k C:\\CD\\3\\%s <C:\\TEMP\\BANNER$$.TMP >NUL" % n
                    refusal = next(line for line in lines if tail in line)
                    self.assertTrue(refusal.startswith(
                        "Access denied: C:\\KELVO\\PKZIP.EXE is not started: " + why), refusal)
                    self.assertTrue(refusal.endswith(" (in: %s)" % tail), refusal)
                    self.assertIn("KELVO: C:\\CD\\3\\%s not stamped: the command interpreter could "
                                  "not start the archiver C:\\KELVO\\PKZIP.EXE" % n, lines)
                self.assertEqual(comments, [OLD_COMMENT] * len(NAMES))
                self.assertEqual(check.exit_code, 1, check)
                self.assertIn("error: another user could change the archiver C:\\KELVO\\PKZIP.EXE",
                              check.stdout.decode("latin-1"))
                self.assertIn(why, check.stdout.decode("latin-1"))

    def test_programs_nobody_else_may_change_still_work(self):
        have_acl = shutil.which("setfacl") is not None
        cases = [
            ("a sticky C:\\KELVO anyone may write", chmod("C:\\KELVO", 0o1777), "root"),
            ("COMMAND.COM behind a link of the runner's",
             behind_a_link("C:\\KELVO\\COMMAND.COM", os.geteuid()), "root"),
            ("a script whose interpreter is root's", a_script_for(0o755), "root"),
            ("programs of the board's user, run as that user", lambda b: None, "owner"),
        ]
        if have_acl:
            cases.append(("an ACL that lets another user read the programs",
                          with_acl("u:%d:rx" % THIRD_UID, "C:\\KELVO\\PKZIP.EXE"), "root"))
        for name, change, who in cases:
            with self.subTest(name):
                if who == "owner":
                    board.skip_unless_other_user(self)
                b, result, check, comments = self.run_case(change, who)
                self.assertEqual(result.stderr, b"", result)
                self.assertEqual(comments, [PLAIN_TEMPLATE] * len(NAMES))
                self.assertEqual(check.exit_code, 0, check)
                self.assertIn(b"would work.", check.stdout)

    def test_an_acl_that_lets_another_user_write_is_another_users_write(self):
        if shutil.which("setfacl") is None:
            self.skipTest("setfacl (Debian package acl) is not installed")
        b, result, check, comments = self.run_case(
            with_acl("u:%d:rwx" % THIRD_UID, "C:\\KELVO\\COMMAND.COM"), "root")
        self.assertIn(b"COMMAND.COM may be written by uid 65533, whom its ACL lets write "
                      b"(setfacl -x u:65533 ", result.stderr)
        self.assertEqual(comments, [OLD_COMMENT] * len(NAMES))
        self.assertEqual(check.exit_code, 1, check)


if __name__ == "__main__":
    unittest.main()
