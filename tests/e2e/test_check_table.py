"""kelvo --check against the run it speaks of: a table of boards, each broken (or not) one
way, each checked and then really run. The check's verdict ("would work", exit 0) must hold
exactly when the run stamps every archive, as Python's zipfile and Info-ZIP unzip read the
comments afterwards; and the check must change nothing on the way."""

import os
import shutil
import stat
import subprocess
import unittest

import board
from test_sysop import DESC_LIST, DESC_TEMPLATE, FOO_BANNER, PLAIN_TEMPLATE, snapshot

OLD = b"old comment"
# A user that owns nothing of the tree unless a case gives it the tree.
OTHER_UID = board.OTHER_UID
THIRD_UID = 1234  # a local user who is neither root nor the board's
SETPRIV = shutil.which("setpriv")


def remove(b, dos_path):
    path = b.host(dos_path)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)
    return path


def replace_with_folder(dos_path):
    return lambda b: os.makedirs(remove(b, dos_path))


def replace_with_fifo(dos_path):
    return lambda b: os.mkfifo(remove(b, dos_path))


def replace_with_dangling_link(dos_path):
    return lambda b: os.symlink(b.host("C:\\NOWHERE\\GONE"), remove(b, dos_path))


def unreadable(dos_path):
    return lambda b: os.chmod(b.host(dos_path), 0)


def program(b, dos_path, built):
    shutil.copy2(os.path.join(board.bin_dir(), built), remove(b, dos_path))


def swap_programs(b):
    program(b, "C:\\KELVO\\COMMAND.COM", "kelvo-zipcomment")
    program(b, "C:\\KELVO\\PKZIP.EXE", "kelvo-command")


def script(dos_path, text):
    def change(b):
        os.chmod(b.write(dos_path, text), 0o755)
    return change


def move_programs(b, folder):
    os.makedirs(b.host(folder))
    for name in ("PKZIP.EXE",):
        os.rename(b.host("C:\\KELVO\\" + name), b.host(folder + "\\" + name))


def work_root_with_blank(b):
    b.write_config(work_root="C:\\CD ROM")
    os.rename(b.host("C:\\CD"), b.host("C:\\CD ROM"))


def log_at(dos_path):
    return lambda b: b.write_config(log_path=dos_path)


def a_subfolder_archive(b):
    os.makedirs(os.path.join(b.work_dir(), "DIR.ZIP"))


def not_a_zip(b):
    with open(os.path.join(b.work_dir(), "BAR.ZIP"), "wb") as f:
        f.write(b"this is no archive at all\r\n" * 4)


def data_after_the_comment(size):
    def change(b):
        with open(os.path.join(b.work_dir(), "BAR.ZIP"), "ab") as f:
            f.write(b"trailer " * (size // 8))
    return change


def archive_behind_a_link(b):
    """A work folder entry that links to an archive kept elsewhere on the board."""
    os.makedirs(b.host("C:\\KEPT"))
    b.make_small_zip("ELSE.ZIP", comment=OLD, folder=b.host("C:\\KEPT"))
    os.symlink(b.host("C:\\KEPT\\ELSE.ZIP"), os.path.join(b.work_dir(), "LINK.ZIP"))


def writable_archive_of_roots(b):
    """An archive the board's user may write but does not own, whose date it cannot keep."""
    path = os.path.join(b.work_dir(), "BAR.ZIP")
    os.chown(path, 0, 0)
    os.chmod(path, 0o666)


def shared_temp_with(name):
    """A shared sticky C:\\TEMP of root's, in which a third user left a file of theirs."""
    def change(b):
        temp = b.host("C:\\TEMP")
        os.chown(temp, 0, 0)
        os.chmod(temp, 0o1777)
        path = os.path.join(temp, name)
        with open(path, "wb") as f:
            f.write(b"theirs\r\n")
        os.chmod(path, 0o666)
        os.chown(path, THIRD_UID, THIRD_UID)
    return change


def give(dos_path, uid, mode=None):
    """The entry (a link itself, not what it leads to) given to the user, with the mode."""
    def change(b):
        path = b.host(dos_path)
        if mode is not None:
            os.chmod(path, mode)
        os.lchown(path, uid, uid)
    return change


def behind_a_link(dos_path, uid):
    """The program moved to C:\\LIB and a link of the user's left at its name."""
    def change(b):
        os.makedirs(b.host("C:\\LIB"), exist_ok=True)
        real = b.host("C:\\LIB\\" + os.path.basename(b.host(dos_path)))
        os.rename(b.host(dos_path), real)
        os.symlink(real, b.host(dos_path))
        os.lchown(b.host(dos_path), uid, uid)
    return change


def long_template(b):
    b.write_templates(plain=b"".join(b"%-70d\r\n" % i for i in range(240)))


def config_cut_to(length):
    """CONFIG.RA shorter than RemoteAccess 2.02's 6,331 bytes."""
    def change(b):
        path = b.host("C:\\RA\\CONFIG.RA")
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:length])
    return change


def chain(*changes):
    def change(b):
        for c in changes:
            c(b)
    return change


# name, change, environment, who runs ("root", "owner": the tree is the user's, "other": the
# tree is root's), whether every archive is stamped, a line the check must print.
CASES = [
    ("a board that works", None, None, "root", True, "would work."),
    ("the description list is a folder", replace_with_folder("C:\\RA\\FID\\FILE_ID.3"), None,
     "root", False, "the description list C:\\RA\\FID\\FILE_ID.3"),
    ("the description list is a FIFO", replace_with_fifo("C:\\RA\\FID\\FILE_ID.3"), None,
     "root", False, "a FIFO (a named pipe)"),
    ("the description list is a dangling symlink",
     replace_with_dangling_link("C:\\RA\\FID\\FILE_ID.3"), None, "root", False,
     "a symlink that leads nowhere"),
    ("the description list may not be read", unreadable("C:\\RA\\FID\\FILE_ID.3"), None,
     "owner", False, "the description list C:\\RA\\FID\\FILE_ID.3"),
    ("KELVO.MAC is a folder", replace_with_folder("C:\\KELVO\\KELVO.MAC"), None, "root", False,
     "the banner template C:\\KELVO\\KELVO.MAC"),
    ("KELVO.MAC is a FIFO", replace_with_fifo("C:\\KELVO\\KELVO.MAC"), None, "root", False,
     "the banner template C:\\KELVO\\KELVO.MAC"),
    ("KELVO.MAC may not be read", unreadable("C:\\KELVO\\KELVO.MAC"), None, "owner", False,
     "the banner template C:\\KELVO\\KELVO.MAC"),
    ("KELVO.ASC is missing", lambda b: remove(b, "C:\\KELVO\\KELVO.ASC"), None, "root", False,
     "The banner template C:\\KELVO\\KELVO.ASC"),
    ("KELVO.ASC is missing, and no archive needs it",
     lambda b: (remove(b, "C:\\KELVO\\KELVO.ASC"), remove(b, "C:\\CD\\3\\BAR.ZIP")), None,
     "root", True, "would work."),
    ("KELVO.ASC is a folder", replace_with_folder("C:\\KELVO\\KELVO.ASC"), None, "root", False,
     "which the run cannot read"),
    ("a dangling symlink at the log", replace_with_dangling_link("C:\\RA\\RA3.LOG"), None,
     "root", False, "at LogOpen"),
    ("a log that may not be written", lambda b: (b.write("C:\\RA\\RA3.LOG", b""),
                                                 board.read_only(b.log_host())), None,
     "owner", False, "may not be written by user"),
    ("the log is NUL", log_at("C:\\RA\\NUL"), None, "root", True, "a DOS device"),
    ("the log is CON", log_at("CON"), None, "root", True, "a DOS device"),
    ("the log is PRN", log_at("C:\\RA\\PRN"), None, "root", False, "which the run cannot open"),
    ("a folder at the banner file's name", replace_with_folder("C:\\TEMP\\KELVO\\3\\BANNER$$.TMP"),
     None, "root", False, "a folder stands at the banner file's name"),
    ("a leftover banner file", lambda b: b.write("C:\\TEMP\\KELVO\\3\\BANNER$$.TMP", b"x"), None,
     "root", True, "would work."),
    ("a blank in the CD-ROM path", work_root_with_blank, None, "root", False,
     "The work folder C:\\CD ROM\\3 holds a blank"),
    ("a blank in KELVOTMP", lambda b: os.makedirs(b.host("C:\\TEMP\\MY KELVO")),
     {"KELVOTMP": "C:\\TEMP\\MY KELVO"}, "root", False, "The banner file C:\\TEMP\\MY KELVO"),
    ("a blank in the PATH folder", lambda b: move_programs(b, "C:\\MY TOOLS"),
     {"PATH": "C:\\MY TOOLS"}, "root", False, "The archiver's path C:\\MY TOOLS\\PKZIP.EXE"),
    ("COMMAND.COM and PKZIP.EXE swapped", swap_programs, None, "root", False,
     "is kelvo-zipcomment, the archiver"),
    ("COMSPEC a script whose interpreter is missing",
     script("C:\\KELVO\\SHELL.SH", "#!/nonexistent/sh\nexit 0\n"),
     {"COMSPEC": "C:\\KELVO\\SHELL.SH"}, "root", False, "a script for /nonexistent/sh"),
    # Whoever could change a program the run starts would run code as the board's user.
    ("another user's COMMAND.COM", give("C:\\KELVO\\COMMAND.COM", THIRD_UID), None, "root",
     False, "another user could change the command interpreter C:\\KELVO\\COMMAND.COM"),
    ("another user's PKZIP.EXE, run as the board's user", give("C:\\KELVO\\PKZIP.EXE", THIRD_UID),
     None, "owner", False, "PKZIP.EXE belongs to uid 1234, not to user nobody or root"),
    ("a PKZIP.EXE anyone may write", give("C:\\KELVO\\PKZIP.EXE", 0, 0o777), None, "root", False,
     "another user could change the archiver C:\\KELVO\\PKZIP.EXE"),
    ("a C:\\KELVO anyone may write", give("C:\\KELVO", 0, 0o777), None, "root", False,
     "KELVO may be written by other users (chmod go-w"),
    ("COMMAND.COM behind another user's link", behind_a_link("C:\\KELVO\\COMMAND.COM", THIRD_UID), None,
     "root", False, "COMMAND.COM is a link of uid 1234, not of root"),
    ("COMMAND.COM behind a link of root's", behind_a_link("C:\\KELVO\\COMMAND.COM", 0), None, "root", True,
     "would work."),
    ("a sticky C:\\KELVO anyone may write", give("C:\\KELVO", 0, 0o1777), None, "root", True,
     "would work."),
    ("the archiver is the interpreter",
     lambda b: program(b, "C:\\KELVO\\PKZIP.EXE", "kelvo-command"), None, "root", False,
     "is kelvo-command, the command interpreter"),
    ("the archiver is no program of ours",
     lambda b: shutil.copy2("/bin/true", remove(b, "C:\\KELVO\\PKZIP.EXE")), None, "root",
     False, "is none of KELVO's programs"),
    ("the work folder may not be listed", lambda b: os.chmod(b.work_dir(), 0o311), None,
     "owner", False, "may not be listed"),
    ("the work folder may not be entered", lambda b: os.chmod(b.work_dir(), 0o644), None,
     "owner", False, "may not be listed"),
    ("a read-only archive", lambda b: board.read_only(os.path.join(b.work_dir(), "BAR.ZIP")),
     None, "root", False, "is read-only"),
    # The archiver's own refusal, which the check asks it for: the banner and the data after
    # the old comment do not fit in one comment.
    ("a banner too long for the data after the comment",
     chain(lambda b: b.write_templates(plain=b"".join(b"%-70d\r\n" % i for i in range(778))),
           data_after_the_comment(9800)), None, "root", False,
     "comment over 65,535 bytes: with the 9800 bytes after it"),
    ("a file that is no ZIP", not_a_zip, None, "root", False,
     "the archiver refuses it: not a ZIP archive"),
    ("an archive behind a symlink", archive_behind_a_link, None, "root", False,
     "a symbolic link, which the archiver does not follow"),
    ("an archive of root's that the board's user may write", writable_archive_of_roots, None,
     "owner", False, "archive of another user: it belongs to root (mode 0666), and only its "
     "owner can keep its date: run as root, or make nobody its owner"),
    ("a folder named like an archive", a_subfolder_archive, None, "root", False,
     "DIR.ZIP would not be stamped: it is a folder"),
    ("an empty KELVO.ASC", lambda b: b.write_templates(plain=b""), None, "root", True,
     "is empty, so every archive without descriptions gets its comment cleared"),
    ("a UTF-8 template", lambda b: b.write_templates(plain="Caf\u00e9 board\r\n".encode()),
     None, "root", True, "holds UTF-8 text"),
    ("a banner too long for bsdtar", long_template, None, "root", True,
     "bsdtar finds no self-extracting archive behind"),
    # The archiver's own outcome: what bsdtar would lose of the archive with the long plain
    # banner (its entry's mode 0600).
    ("a banner too long for bsdtar, each archive named", long_template, None, "root", True,
     "BAR.ZIP is stamped, but bsdtar (libarchive) will read this archive as a stream from its "
     "start, without the entries' modes (permissions)"),
    ("a tree of the board's user, run as that user", None, None, "owner", True, "would work."),
    ("another user's lock file in a shared sticky folder", shared_temp_with(".kelvo-hold.lock"),
     {"KELVOTMP": "C:\\TEMP"}, "owner", False, "belongs to uid 1234, and no run of this user"),
    ("another user's banner file in a shared sticky folder", shared_temp_with("BANNER$$.TMP"),
     {"KELVOTMP": "C:\\TEMP"}, "owner", False, "another user's file stands at the banner file's"),
    ("a tree of root's, run as another user", None, None, "other", False,
     "CONFIG.RA is not writable for user nobody"),
    ("CONFIG.RA cut short before the work folder", config_cut_to(3000), None, "root", False,
     "is 3000 bytes long, too short for a RemoteAccess 2.02 CONFIG.RA (6,331 bytes), and a run "
     "reads the settings past its end as empty"),
    ("CONFIG.RA short, but with every setting KELVO reads", config_cut_to(6000), None, "root",
     True, "is 6000 bytes long, too short for a RemoteAccess 2.02 CONFIG.RA (6,331 bytes); the "
     "settings KELVO reads lie within it"),
    ("no CONFIG.RA in the folder RA names", lambda b: remove(b, "C:\\RA\\CONFIG.RA"), None,
     "root", False, "CONFIG.RA       C:\\RA\\CONFIG.RA: not found"),
]


def new_board():
    b = board.Board("3")
    b.write_config()
    b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
    b.write_desc_list(DESC_LIST)
    b.make_zip("FOO.ZIP", comment=OLD)
    b.make_small_zip("BAR.ZIP", comment=OLD)
    os.makedirs(b.host("C:\\TEMP\\KELVO\\3"))
    return b


def give_tree(b, uid):
    os.chmod(b.root, 0o755)
    for folder, dirs, files in os.walk(b.root):
        for name in dirs + files:
            os.lchown(os.path.join(folder, name), uid, uid)
    os.lchown(b.root, uid, uid)


def run_as(b, who, args, env):
    argv = [b.host("C:\\KELVO\\KELVO")] + args
    if who != "root":
        argv = [SETPRIV, "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
                "--"] + argv
    return board.run_in_terminal(argv, b.environment(env), b.root)


def plain_banner(b):
    """KELVO.ASC as the composer gives it: each line ended with CR LF."""
    try:
        with open(b.host("C:\\KELVO\\KELVO.ASC"), "rb") as f:
            data = f.read()
    except OSError:
        return None
    return b"".join(line + b"\r\n" for line in board.split_crlf(data)) if data else b""


def stamped(b, path, banners):
    """The archive's comment is one of the banners, as zipfile and unzip read it."""
    if not os.path.isfile(path):
        return False
    try:
        comment = board.zip_comment(path)
    except Exception:
        return False
    if comment not in banners:
        return False
    return board.unzip_comment(path) == board.unzip_view(comment) and board.unzip_test(path)


class VerdictAgreesWithRun(unittest.TestCase):
    def test_each_board_is_checked_and_run(self):
        board.skip_unless_other_user(self)
        for name, change, env, who, works, said in CASES:
            with self.subTest(name):
                b = new_board()
                self.addCleanup(b.cleanup)
                if who == "owner":
                    give_tree(b, OTHER_UID)
                elif who == "other":
                    os.chmod(b.root, 0o755)
                if change:
                    change(b)
                env = dict({"TEMP": None, "KELVOTMP": "C:\\TEMP\\KELVO\\3"}, **(env or {}))
                before = snapshot(b.root)
                check = run_as(b, who, ["--check", "3"], env)
                self.assertEqual(snapshot(b.root), before, "the check changed the tree")
                out = check.stdout.decode("latin-1")
                self.assertIn(said, out)
                self.assertIn(check.exit_code, (0, 1), check)

                work = next(f for f in (b.work_dir(), b.host("C:\\CD ROM\\3")) if os.path.isdir(f))
                archives = [os.path.join(work, n) for n in sorted(os.listdir(work))]
                banners = {plain_banner(b), FOO_BANNER}
                run = run_as(b, who, ["3"], env)
                outcome = all(stamped(b, path, banners) for path in archives)
                self.assertEqual(outcome, works, (out, run))
                self.assertEqual(check.exit_code == 0, outcome, (out, run))
