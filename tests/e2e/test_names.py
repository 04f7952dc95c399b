"""Host names as the board sees them under dosemu2: long names under its aliases, names
beyond ASCII in CP437, each name that several host files come to shown, logged and stamped
once for the file DOS opens under it, and a run's names kept for the whole run, whatever
arrives in the work directory meanwhile."""

import os
import random
import sys
import unittest

import board

PLAIN_TEMPLATE = b"*** Uploaded to the Names Test Board ***\r\n"
DESC_TEMPLATE = b"--- Names Test Board ---\r\n  #Description#\r\n"

# A second reading of dosemu2's names, written from the description of its redirector, so
# that the programs are held against something other than their own code. Host names are
# UTF-8 bytes; DOS names are CP437 bytes.
CHECK_DIGITS = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-!@#$%"
NAME_PUNCTUATION = b"._^$~!#%&-{}()@'`"
# Letters CP437 lacks, as dosemu2 approximates them; anything else it lacks is "?".
APPROXIMATIONS = {
    "\u00c0": "A", "\u00c1": "A", "\u00c2": "A", "\u00c3": "A", "\u00c8": "E", "\u00ca": "E",
    "\u00cb": "E", "\u00cc": "I", "\u00cd": "I", "\u00ce": "I", "\u00cf": "I", "\u00d2": "O",
    "\u00d3": "O", "\u00d4": "O", "\u00d5": "O", "\u00d9": "U", "\u00da": "U", "\u00e3": "a",
    "\u00f5": "o", "\u00fd": "y",
}


def to_code_page(ch):
    if ord(ch) > 0xFFFF:
        return b"_"
    try:
        return ch.encode("cp437")
    except UnicodeEncodeError:
        return APPROXIMATIONS.get(ch, "?").encode("cp437")


def dos_case(b, fold):
    """A CP437 byte in upper (fold=str.upper) or lower case, by the Unicode case of its
    character, put back into the code page."""
    ch = bytes([b]).decode("cp437")
    folded = fold(ch)
    return to_code_page(folded if len(folded) == 1 else ch)


def upper(data):
    return b"".join(dos_case(b, str.upper) for b in data)


def lower_host_name(dos_name):
    return b"".join(dos_case(b, str.lower) for b in dos_name).decode("cp437").encode("utf-8")


def code_page_form(host_name):
    """The host name in CP437, or None when it is not UTF-8."""
    try:
        text = host_name.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return b"".join(to_code_page(ch) for ch in text)


def dos_char(b):
    return b >= 0x80 or chr(b).isascii() and chr(b).isalnum() or b in NAME_PUNCTUATION


def is_short(name):
    if name in (b".", b".."):
        return True
    if not 1 <= len(name) <= 12 or not all(dos_char(b) for b in name):
        return False
    if b"." not in name:
        return len(name) <= 8
    base, _, ext = name.partition(b".")
    return 1 <= len(base) <= 8 and (ext == b"" or (len(ext) <= 3 and b"." not in ext))


def checksum(data):
    total = 0
    for i, b in enumerate(data):
        c = (b - 256 if b >= 128 else b) & 0xFFFFFFFF  # a signed char, as an unsigned int
        shift = i % 15
        total ^= ((c << shift) & 0xFFFFFFFF) ^ (c >> (15 - shift))
    if total >= 1 << 31:
        total -= 1 << 32  # the sum is an int ...
    return (total % (1 << 64)) % (43 * 43)  # ... reduced as an unsigned 64-bit size


def has_upper(data):
    return any(bytes([b]).decode("cp437").isupper() for b in data)


def classic_alias(name):
    """The alias of a name in CP437."""
    dot = name.rfind(b".")
    summed, ext, base_from = name, b"", name
    if dot >= 0:
        tail = name[dot + 1 :]
        if 0 < len(tail) < 4 and not has_upper(tail):
            summed = name[:dot]
        if dot == 0:
            ext = b"___"
        else:
            base_from = name[:dot]
            ext = bytes(b for b in tail if dos_char(b))[:3]
    base = bytes(b for b in base_from if dos_char(b) and b != 0x2E)[:5]
    value = checksum(summed)
    alias = base + b"~" + bytes([CHECK_DIGITS[value // 43], CHECK_DIGITS[value % 43]])
    return upper(alias + (b"." + ext if ext else b""))


def own_name(host_name):
    """The DOS name of a host name alone in its folder; None for one DOS cannot open."""
    name = code_page_form(host_name)
    if name is None:
        return None
    shown = upper(name[:-1] if name.endswith(b".") else name) if is_short(name) else classic_alias(name)
    return None if b"?" in shown else shown


def dosemu_opens(folder, dos_name):
    """The host name dosemu2 opens under a DOS name: its lower-case form where the folder has
    it, else the first host name in directory order that comes to it."""
    entries = os.listdir(os.fsencode(folder))
    lower = lower_host_name(dos_name)
    if lower in entries and own_name(lower) == dos_name:
        return lower
    return next((name for name in entries if own_name(name) == dos_name), None)


def random_long_names(count, seed):
    """Long archive names of every make a host share brings: both cases, spaces, dots,
    signs DOS has no room for, a leading dot, letters beyond ASCII; no two with one alias."""
    rng = random.Random(seed)
    alphabet = (
        b"abcdefghijklmnopqrstuvwxyz" * 2
        + b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        + b"  ..+,;=[]-_~!#$%&'()@^`{}"
    ).decode("ascii") + "\u00fc\u00f6\u00df\u00e9\u00f1\u00c4"  # ü ö ß é ñ Ä
    names, seen = [], set()
    while len(names) < count:
        stem = "".join(rng.choice(alphabet) for _ in range(rng.randint(6, 28))).encode("utf-8")
        name = (b"." if rng.random() < 0.1 else b"") + stem + rng.choice([b".zip", b".ZIP", b".Zip"])
        shown = own_name(name)
        if is_short(code_page_form(name)) or shown in seen:
            continue
        seen.add(shown)
        names.append(name)
    return names


def ready_board():
    b = board.Board()
    b.write_config()
    b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
    return b


def host_path(b, name):
    return os.path.join(b.work_dir(), os.fsdecode(name))


class NamesCheck(unittest.TestCase):
    def run_and_check(self, b, expected, stamped):
        """Runs the node; `expected` maps each shown archive's host name to its DOS name:
        each is shown and logged exactly once, and those in `stamped` carry the plain banner."""
        result = b.run()
        self.assertEqual(result.exit_code, 0, result)
        shown = board.console_names(result.console)
        self.assertEqual(sorted(shown), sorted(expected.values()), result)
        with open(b.log_host(), "rb") as f:
            logged = board.logged_paths(f.read())
        work = b"C:\\CD\\" + b.node.encode() + b"\\"
        self.assertEqual(logged, [work + name for name in shown])
        for name in stamped:
            path = host_path(b, name)
            self.assertEqual(board.zip_comment(path), PLAIN_TEMPLATE, name)
            self.assertTrue(board.unzip_test(path), name)
        return result


class DosemuAliases(NamesCheck):
    def test_long_names_show_under_dosemus_aliases(self):
        with ready_board() as b:
            names = random_long_names(240, seed=11)
            for name in names:
                b.make_small_zip(os.fsdecode(name))
            expected = {name: own_name(name) for name in names}
            self.run_and_check(b, expected, names)

    def test_description_list_entry_under_the_alias(self):
        # A board under dosemu2 wrote the upload's line under the alias it showed.
        with ready_board() as b:
            alias = classic_alias(b"Old Archive.zip")
            self.assertEqual(alias, b"OLDAR~60.ZIP")
            b.write_desc_list(alias + b" An old archive\r\n")
            path = b.make_small_zip("Old Archive.zip")
            result = b.run()
            self.assertEqual(board.console_names(result.console), [alias], result)
            self.assertIn(b"An old archive", board.zip_comment(path))


def comment_of(path):
    return board.zip_comment(path)


class CollidingNames(NamesCheck):
    def test_each_name_is_shown_once_for_the_file_dos_opens(self):
        with ready_board() as b:
            names = [
                b"foo.zip", b"Foo.Zip", b"FOO.ZIP",  # one name in three cases
                b"kelvo archive 1000.zip",  # three that come to KELVO~7T.ZIP
                b"kelvo archive 1021.zip",
                b"kelvo archive 1042.zip",
                b"other.zip",
            ]
            for name in names:
                b.make_small_zip(os.fsdecode(name), comment=b"kept")
            for name in names[3:6]:
                self.assertEqual(own_name(name), b"KELVO~7T.ZIP")
            opened = {dos: dosemu_opens(b.work_dir(), dos)
                      for dos in (b"FOO.ZIP", b"KELVO~7T.ZIP", b"OTHER.ZIP")}
            self.assertEqual(opened[b"FOO.ZIP"], b"foo.zip")  # the lower-case form
            expected = {host: dos for dos, host in opened.items()}
            stamped = list(expected)
            self.run_and_check(b, expected, stamped)
            for name in names:
                if name not in stamped:
                    self.assertEqual(comment_of(host_path(b, name)), b"kept", name)


class NamesBeyondAscii(NamesCheck):
    """A work folder as a board under dosemu2 sees it: names beyond ASCII in CP437, names
    that several host files come to, and host names DOS cannot reach at all."""

    ARCHIVES = [
        "caf\u00e9.zip",             # CAF\x90.ZIP
        "\u00c4BC.ZIP",              # \x8eBC.ZIP
        "na\u00efve-long-name.zip",  # NAIVE~V_.ZIP
        "Case.zip", "case.zip", "CASE.ZIP",
        "Foo.Zip", "FOO.ZIP",        # no lower-case form: the first in directory order
        "sharedlongprefix_01.zip", "sharedlongprefix_20.zip",  # both SHARE~VA.ZIP
    ]
    UNREACHABLE = [b"\xe9t\xe9.zip", "fl\u00fbte.zip".encode("utf-8")]  # not UTF-8; FL?TE.ZIP
    DESCRIPTIONS = {
        b"CAF\x90.ZIP": b"Coffee house menus",
        b"\x8eBC.ZIP": b"Alphabet primer",
        b"NAIVE~V_.ZIP": b"A naive long-named upload",
        b"CASE.ZIP": b"Court case notes",
        b"FOO.ZIP": b"Foo utilities",
        b"SHARE~VA.ZIP": b"Shared prefix upload",
    }

    def make(self, b):
        for name in self.ARCHIVES:
            b.make_small_zip(name, comment=b"kept")
        for name in self.UNREACHABLE:
            b.make_small_zip(os.fsdecode(name), comment=b"kept")
        b.write_desc_list(b"".join(name + b" " + text + b"\r\n"
                                   for name, text in self.DESCRIPTIONS.items()))

    def test_each_archive_gets_its_own_description_under_dosemus_name(self):
        with ready_board() as b:
            self.make(b)
            result = b.run()
            self.assertEqual(result.exit_code, 0, result)
            shown = board.console_names(result.console)
            self.assertEqual(sorted(shown), sorted(self.DESCRIPTIONS), result)
            with open(b.log_host(), "rb") as f:
                logged = board.logged_paths(f.read())
            work = b"C:\\CD\\" + b.node.encode() + b"\\"
            self.assertEqual(logged, [work + name for name in shown])
            stamped = set()
            for dos, text in self.DESCRIPTIONS.items():
                # The file the board opens under the name it was told carries its banner.
                host = dosemu_opens(b.work_dir(), dos)
                self.assertIsNotNone(host, dos)
                stamped.add(host)
                path = host_path(b, host)
                self.assertIn(text, comment_of(path), dos)
                self.assertTrue(board.unzip_test(path), dos)
            self.assertIn(b"case.zip", stamped)
            others = [name.encode("utf-8") for name in self.ARCHIVES] + self.UNREACHABLE
            for name in others:
                if name not in stamped:
                    self.assertEqual(comment_of(host_path(b, name)), b"kept", name)

    def test_the_check_names_what_dos_cannot_reach(self):
        with ready_board() as b:
            self.make(b)
            result = b.run(["--check", b.node])
            warnings = [line for line in result.stdout.split(b"\n") if line.startswith(b"warning:")]
            work = os.fsencode(b.work_dir())

            def warned(name, *words):
                path = work + b"/" + name
                return any(path in line and all(w in line for w in words) for line in warnings)

            self.assertTrue(warned(b"\\xE9t\\xE9.zip", b"not UTF-8"), warnings)
            self.assertTrue(warned("fl\u00fbte.zip".encode("utf-8"), b"wildcard"), warnings)
            for dos in (b"CASE.ZIP", b"FOO.ZIP", b"SHARE~VA.ZIP"):
                opened = dosemu_opens(b.work_dir(), dos)
                twins = [name for name in os.listdir(work)
                         if own_name(name) == dos and name != opened]
                self.assertTrue(twins)
                for twin in twins:
                    self.assertTrue(warned(twin, b"never stamped", work + b"/" + opened, dos),
                                    (twin, warnings))
            about_work = [line for line in warnings if work + b"/" in line]
            self.assertEqual(len(about_work), 2 + 4, warnings)


# Stands in for the command interpreter: before the first archive it drops archives into
# the work directory that would take listed names over, then runs the real one.
DROPPING_INTERPRETER = """#!%(python)s
import os, sys, zipfile
mark = %(mark)r
if not os.path.exists(mark):
    open(mark, "w").close()
    for name in %(late)r:
        with zipfile.ZipFile(os.path.join(%(work)r, name), "w") as z:
            z.writestr("late.txt", b"late")
            z.comment = b"late upload"
os.execv(%(real)r, [%(real)r] + sys.argv[1:])
"""


class NamesHeldForTheRun(NamesCheck):
    def test_names_added_mid_run_change_nothing(self):
        with ready_board() as b:
            present = [b"kelvo archive 1021.zip", b"Lower.zip", b"plain.zip", b"Some Long Upload.zip"]
            for name in present:
                b.make_small_zip(os.fsdecode(name))
            late = [
                "kelvo~7t.zip",  # the lower-case forms of listed names, which DOS would
                "lower.zip",  # open under them from now on
                "a late long upload.zip",
            ]
            script = DROPPING_INTERPRETER % {
                "python": sys.executable,
                "mark": os.path.join(b.scratch, "dropped"),
                "late": late,
                "work": b.work_dir(),
                "real": b.host("C:\\KELVO\\COMMAND.COM"),
            }
            os.chmod(b.write("C:\\KELVO\\DROP.COM", script), 0o755)
            expected = {
                b"kelvo archive 1021.zip": b"KELVO~7T.ZIP",
                b"Lower.zip": b"LOWER.ZIP",
                b"plain.zip": b"PLAIN.ZIP",
                b"Some Long Upload.zip": classic_alias(b"Some Long Upload.zip"),
            }
            result = b.run(env={"COMSPEC": "C:\\KELVO\\DROP.COM"})
            self.assertEqual(result.exit_code, 0, result)
            self.assertTrue(os.path.exists(os.path.join(b.scratch, "dropped")))
            self.assertEqual(sorted(board.console_names(result.console)),
                             sorted(expected.values()), result)
            for name in present:
                self.assertEqual(board.zip_comment(host_path(b, name)), PLAIN_TEMPLATE, name)
            for name in late:
                self.assertEqual(board.zip_comment(host_path(b, name)),
                                 b"late upload", name)


if __name__ == "__main__":
    unittest.main()
