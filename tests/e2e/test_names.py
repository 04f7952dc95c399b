"""Host names as the board sees them: long names under the aliases dosemu2 gives them,
colliding names each shown, logged and stamped once, and a run's names kept for the whole
run, whatever arrives in the work directory meanwhile."""

import os
import random
import sys
import unittest

import board

PLAIN_TEMPLATE = b"*** Uploaded to the Names Test Board ***\r\n"
DESC_TEMPLATE = b"--- Names Test Board ---\r\n  #Description#\r\n"

# A second reading of dosemu2's classic alias, written from the description of its
# redirector, so that the programs are held against something other than their own code.
CHECK_DIGITS = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-!@#$%"
NAME_PUNCTUATION = b"._^$~!#%&-{}()@'`"


def dos_char(b):
    return b >= 0x80 or chr(b).isascii() and chr(b).isalnum() or b in NAME_PUNCTUATION


def upper(data):
    return bytes(b - 32 if 0x61 <= b <= 0x7A else b for b in data)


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


def classic_alias(name):
    dot = name.rfind(b".")
    summed, ext, base_from = name, b"", name
    if dot >= 0:
        tail = name[dot + 1 :]
        if 0 < len(tail) < 4 and not any(0x41 <= b <= 0x5A for b in tail):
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


def own_name(name):
    if is_short(name):
        return upper(name[:-1] if name.endswith(b".") else name)
    return classic_alias(name)


def random_long_names(count, seed):
    """Long archive names of every make a host share brings: both cases, spaces, dots,
    signs DOS has no room for, a leading dot, bytes above 127; no two with one alias."""
    rng = random.Random(seed)
    alphabet = (
        b"abcdefghijklmnopqrstuvwxyz" * 2
        + b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        + b"  ..+,;=[]-_~!#$%&'()@^`{}"
        + bytes([0x81, 0x94, 0xE1])
    )
    names, seen = [], set()
    while len(names) < count:
        stem = bytes(rng.choice(alphabet) for _ in range(rng.randint(6, 28)))
        name = (b"." if rng.random() < 0.1 else b"") + stem + rng.choice([b".zip", b".ZIP", b".Zip"])
        shown = own_name(name)
        if is_short(name) or shown in seen:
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
        """Runs the node; `expected` maps each archive's host name to its DOS name: each is
        shown and logged exactly once, and those in `stamped` carry the plain banner."""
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


class CollidingNames(NamesCheck):
    def test_every_entry_is_shown_logged_and_stamped_once(self):
        with ready_board() as b:
            names = [
                b"foo.zip", b"Foo.Zip", b"FOO.ZIP",  # one name in three cases
                b"kelvo archive 1000.zip",  # three that come to KELVO~7T.ZIP
                b"kelvo archive 1021.zip",
                b"kelvo archive 1042.zip",
                b"other.zip",
            ]
            for name in names:
                b.make_small_zip(os.fsdecode(name))
            expected = {
                b"FOO.ZIP": b"FOO.ZIP",  # the exact name keeps it
                b"Foo.Zip": classic_alias(b"Foo.Zip"),  # the others take their aliases
                b"foo.zip": classic_alias(b"foo.zip"),
                b"kelvo archive 1000.zip": b"KELVO~7T.ZIP",  # the smallest keeps it
                b"kelvo archive 1021.zip": b"KELVO~7U.ZIP",  # the next check values
                b"kelvo archive 1042.zip": b"KELVO~7V.ZIP",
                b"other.zip": b"OTHER.ZIP",
            }
            for name in names[3:6]:
                self.assertEqual(own_name(name), b"KELVO~7T.ZIP")
            self.run_and_check(b, expected, names)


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
            present = [b"kelvo archive 1021.zip", b"lower.zip", b"plain.zip", b"Some Long Upload.zip"]
            for name in present:
                b.make_small_zip(os.fsdecode(name))
            late = [
                "kelvo archive 1000.zip",  # sorts first and comes to KELVO~7T.ZIP too
                "LOWER.ZIP",  # the exact name of what lower.zip is shown as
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
                b"lower.zip": b"LOWER.ZIP",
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
