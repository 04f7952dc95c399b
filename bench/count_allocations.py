"""Counts heap allocations of one run of a program, for gdb's Python:

    gdb -batch -nx -x bench/count_allocations.py --args PROGRAM ARGUMENT...

Prints "allocations TOTAL IN_LOOP": the calls of malloc, calloc and realloc in the whole
run, and those from the first call of log_writer::LogWrite on (the archive loop; the
program logs nothing before it). KELVO is linked statically, so neither valgrind nor an
LD_PRELOAD counter can see its malloc; gdb breaks on the symbol itself. Children run
outside gdb (it follows the parent only).
"""

import gdb  # noqa: the module exists only inside gdb

ALLOCATORS = ("malloc", "calloc", "realloc")
LOOP_START = "log_writer::LogWrite"

counts = {"total": 0, "in_loop": 0, "looping": False}


class Counter(gdb.Breakpoint):
    def stop(self):
        counts["total"] += 1
        if counts["looping"]:
            counts["in_loop"] += 1
        return False


class LoopStart(gdb.Breakpoint):
    def stop(self):
        counts["looping"] = True
        self.enabled = False
        return False


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set detach-on-fork on")
gdb.execute("set follow-fork-mode parent")
for name in ALLOCATORS:
    Counter(name, internal=True)
LoopStart(LOOP_START, internal=True)
gdb.execute("run", to_string=True)
print("allocations %d %d" % (counts["total"], counts["in_loop"]))
