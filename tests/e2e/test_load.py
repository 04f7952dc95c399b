"""Eight nodes at once: eight runs of KELVO, each on its own node's work directory, writing
to the board's one log, while a sysop's script holds that log for a while and without it.
Every line must be there once and whole, and every archive must have its banner."""

import collections
import concurrent.futures
import fcntl
import os
import subprocess
import time
import unittest

import board
from board import BELL, LOG_LINE_0, OLD_COMMENT, TABLE_HEADER, TABLE_RULE, crlf_lines

NODES = [str(n) for n in range(1, 9)]
PLAIN_TEMPLATE = b"Uploaded to The Test Board\r\n  Call us at 555-0100\r\n"
DESC_TEMPLATE = b"The Test Board\r\n  #Description#\r\n-- enjoy --\r\n"
LOG_DOS = "C:\\RA\\RA.LOG"
HOLD_S = 3


def desc_banner(line):
    return crlf_lines(b"The Test Board", TABLE_HEADER, TABLE_RULE, b" " + line, b"-- enjoy --")


class Nodes:
    """One board tree with eight nodes: each has its work directory C:\\CD\\<node>, its
    description list and its own folder for the banner file; all share C:\\RA\\RA.LOG."""

    def __init__(self, per_node, make_archive):
        self.board = board.Board(node=NODES[0])
        b = self.board
        b.write_config(log_path=LOG_DOS)
        b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
        # node -> [(DOS name, host path, expected comment)] in the order the run takes them
        self.archives = {}
        for node in NODES:
            work = b.host("C:\\CD\\" + node)
            os.makedirs(work, exist_ok=True)
            os.makedirs(b.host("C:\\TEMP\\" + node))
            names = ["N%sA%03d.ZIP" % (node, i) for i in range(per_node)]
            for name in names:
                make_archive(b, name, work)
            # Every other archive has a description that names its node and itself.
            described = {name: b"%s Node %s, file %s" % (name.encode(), node.encode(),
                                                        name[-7:-4].encode())
                         for name in names[::2]}
            b.write("C:\\RA\\FID\\FILE_ID." + node, crlf_lines(*described.values()))
            self.archives[node] = [
                (name.encode(), os.path.join(work, name),
                 desc_banner(described[name]) if name in described else PLAIN_TEMPLATE)
                for name in os.listdir(work)
            ]

    def log_host(self):
        return self.board.host(LOG_DOS)

    def run_all(self):
        """Starts the eight runs together; returns node -> RunResult."""
        def run(node):
            env = {"TEMP": "C:\\TEMP\\" + node}
            return node, self.board.run(args=[node], env=env, timeout_s=120)

        with concurrent.futures.ThreadPoolExecutor(len(NODES)) as pool:
            return dict(pool.map(run, NODES))


class Check(board.Check):
    def make_nodes(self, per_node, make_archive):
        nodes = Nodes(per_node, make_archive)
        self.addCleanup(nodes.board.cleanup)
        return nodes

    def check_runs(self, nodes, results):
        for node, result in results.items():
            with self.subTest(node=node):
                self.assert_orderly(result)
                # The tones of a wait stand ahead of the first archive's line.
                self.assertEqual(board.console_names(result.console.replace(BELL, b"")),
                                 [name for name, _, _ in nodes.archives[node]])
                self.assertEqual(os.listdir(nodes.board.host("C:\\TEMP\\" + node)), [])

    def check_log(self, nodes, results):
        """One whole line per archive, each run's lines in its own order, stamped within
        the runs."""
        with open(nodes.log_host(), "rb") as f:
            lines = board.split_crlf(f.read())
        started_s = min(r.started_s for r in results.values())
        ended_s = max(r.ended_s for r in results.values())
        stamps, _ = board.log_stamps(started_s, ended_s)
        paths = []
        for line in lines:
            match = LOG_LINE_0.fullmatch(line)
            self.assertIsNotNone(match, line)
            self.assertIn(match.group(1), stamps, line)
            paths.append(match.group(2))
        expected = {
            node: [b"C:\\CD\\%s\\%s" % (node.encode(), name) for name, _, _ in archives]
            for node, archives in nodes.archives.items()
        }
        counts = collections.Counter(paths)
        self.assertEqual(counts, collections.Counter(p for ps in expected.values() for p in ps))
        for node, node_paths in expected.items():
            mine = set(node_paths)
            self.assertEqual([p for p in paths if p in mine], node_paths, node)

    def check_archives(self, nodes):
        for node, archives in nodes.archives.items():
            for name, path, banner in archives:
                with self.subTest(archive=path):
                    self.assert_comment(path, banner)


def full_zip(b, name, folder):
    b.make_zip(name, comment=OLD_COMMENT, folder=folder)


def small_zip(b, name, folder):
    b.make_small_zip(name, comment=OLD_COMMENT, folder=folder)


class LogHeldBySysop(Check):
    def test_eight_nodes_wait_for_the_log_then_all_get_through(self):
        nodes = self.make_nodes(4, full_zip)
        log = nodes.log_host()
        holder = subprocess.Popen(["flock", "-x", log, "sleep", str(HOLD_S)])
        self.addCleanup(holder.wait, timeout=30)
        self.addCleanup(holder.kill)
        # The runs start only once the script has the log.
        deadline = time.monotonic() + 10
        while True:
            self.assertLess(time.monotonic(), deadline, "flock never took the log")
            self.assertIsNone(holder.poll(), "flock ended early")
            if os.path.exists(log):
                with open(log, "rb") as f:
                    try:
                        fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    except BlockingIOError:
                        break
            time.sleep(0.01)
        results = nodes.run_all()
        self.assertEqual(holder.wait(timeout=30), 0)
        self.check_runs(nodes, results)
        # Each waited with the tone until the hold ended.
        for node, result in results.items():
            self.assertIn(BELL, result.console, node)
        self.check_log(nodes, results)
        self.check_archives(nodes)


class ManyArchivesAtOnce(Check):
    def test_eight_nodes_of_thirty_archives(self):
        nodes = self.make_nodes(30, small_zip)
        results = nodes.run_all()
        self.check_runs(nodes, results)
        self.check_log(nodes, results)
        self.check_archives(nodes)


if __name__ == "__main__":
    unittest.main()
