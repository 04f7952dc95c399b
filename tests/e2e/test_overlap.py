"""Runs that overlap on one banner file: two runs of one node at once, and nodes that share
a temporary folder. Each run must put on every archive the banner made for that archive,
never one that another run composed meanwhile, and must wait for the other quietly."""

import concurrent.futures
import os
import unittest

import board
from board import BANNER_DOS, BELL, OLD_COMMENT, TABLE_HEADER, TABLE_RULE, crlf_lines

TEMPLATE_HEAD = b"The Overlap Board"
DESC_TEMPLATE = crlf_lines(TEMPLATE_HEAD, b"#DESCRIPTION#", b"-- enjoy --")
PLAIN_TEMPLATE = crlf_lines(b"Uploaded to The Overlap Board")
RUN_TIMEOUT_S = 180


def described(node, name):
    """The description line of an archive: it names the node and the archive, so that a
    banner put on the wrong archive shows."""
    return b"%s  node %s's upload" % (name.encode(), node.encode())


class Overlap(board.Check):
    def make_board(self, nodes, per_node):
        """A board whose nodes all have TEMP=C:\\TEMP. Every archive but each fifth has an
        entry of its own in its node's list; those five get the plain banner. Returns node ->
        [(name, host path, expected comment)]."""
        b = board.Board(node=nodes[0])
        self.addCleanup(b.cleanup)
        b.write_config()
        b.write_templates(plain=PLAIN_TEMPLATE, desc=DESC_TEMPLATE)
        self.board = b
        archives = {}
        for node in nodes:
            work = b.host("C:\\CD\\" + node)
            os.makedirs(work, exist_ok=True)
            names = ["N%sA%03d.ZIP" % (node, i) for i in range(per_node)]
            entries = []
            archives[node] = []
            for i, name in enumerate(names):
                path = b.make_small_zip(name, comment=OLD_COMMENT, folder=work)
                if i % 5 == 4:
                    expected = PLAIN_TEMPLATE
                else:
                    line = described(node, name)
                    entries.append(line)
                    expected = crlf_lines(TEMPLATE_HEAD, TABLE_HEADER, TABLE_RULE, b" " + line,
                                          b"-- enjoy --")
                archives[node].append((name, path, expected))
            b.write("C:\\RA\\FID\\FILE_ID." + node, crlf_lines(*entries))
        return archives

    def run_together(self, nodes):
        """Starts one run per item of nodes (a node may stand twice) at the same moment."""
        def run(node):
            return self.board.run(args=[node], timeout_s=RUN_TIMEOUT_S)

        with concurrent.futures.ThreadPoolExecutor(len(nodes)) as pool:
            return list(pool.map(run, nodes))

    def check(self, archives, nodes, results):
        for node, result in zip(nodes, results):
            with self.subTest(run_of_node=node):
                self.assert_orderly(result)
                self.assertEqual(result.stderr, b"", result)
                # Waiting for another run's banner file sounds nothing.
                self.assertNotIn(BELL, result.console)
                # In the order of the directory, which the other run's archiver may change.
                self.assertEqual(sorted(board.console_names(result.console)),
                                 sorted(name.encode() for name, _, _ in archives[node]))
        self.assertFalse(self.board.exists(BANNER_DOS))
        self.assertEqual(os.listdir(self.board.host("C:\\TEMP")), [])
        for node, node_archives in archives.items():
            with open(self.board.log_host("RA%s.LOG" % node), "rb") as f:
                logged = board.logged_paths(f.read())
            runs = nodes.count(node)
            self.assertEqual(
                sorted(logged),
                sorted(b"C:\\CD\\%s\\%s" % (node.encode(), name.encode())
                       for name, _, _ in node_archives for _ in range(runs)))
            for name, path, expected in node_archives:
                with self.subTest(archive=name):
                    self.assert_comment(path, expected)

    def test_two_runs_of_one_node_at_once(self):
        # A run started by hand while the cron run of the same node is still going.
        nodes = ["1", "1"]
        archives = self.make_board(["1"], 40)
        self.check(archives, nodes, self.run_together(nodes))

    def test_two_nodes_that_share_a_temporary_folder(self):
        nodes = ["1", "2"]
        archives = self.make_board(nodes, 25)
        self.check(archives, nodes, self.run_together(nodes))

    def test_eight_nodes_that_share_a_temporary_folder(self):
        nodes = [str(n) for n in range(1, 9)]
        archives = self.make_board(nodes, 25)
        self.check(archives, nodes, self.run_together(nodes))

    def test_a_banner_file_left_by_a_run_that_was_killed_is_replaced(self):
        # Nobody holds it any more: the run must neither wait for it nor use its text.
        archives = self.make_board(["1"], 3)
        self.board.write(BANNER_DOS, b"left from a killed run\r\n")
        self.check(archives, ["1"], self.run_together(["1"]))


if __name__ == "__main__":
    unittest.main()
