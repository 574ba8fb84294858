"""gdb commands for the host kernel port: tasks are fibers on one runner thread.

    (gdb) source tools/gdb_kport.py
    (gdb) kport-tasks            list every task: name, state, priorities, saved stack pointer
    (gdb) kport-bt [NAME...]     backtrace of each named task (all tasks when none is named)

A parked task's registers live on its own stack, where the port's context
switch pushed them. kport-bt loads them into the runner thread's registers for
the length of one `bt` and puts the real ones back, so it needs a live process
(stopped anywhere); on a core file it prints the saved return address only.
"""
import gdb

STATES = {0: "running", 1: "ready", 2: "blocked", 3: "suspended", 4: "deleted"}
# kport_fiber_switch's frame, low to high: control words, r15, r14, r13, r12,
# rbx, rbp, return address; the stack pointer after its return is sp + 64.
SAVED = ["r15", "r14", "r13", "r12", "rbx", "rbp", "rip"]
RESTORED = SAVED + ["rsp"]


def kernel():
    return gdb.parse_and_eval("'(anonymous namespace)::K'")


def tasks():
    k = kernel()
    current = k["current"]["_M_b"]["_M_p"]
    t = k["all_head"]
    while int(t) != 0:
        yield t, int(t) == int(current)
        t = t["all_next"]


def task_name(t):
    return t["name"].string(length=24).split("\0", 1)[0]


def task_state(t, running):
    if running:
        return "running"
    if bool(t["suspended"]):
        return "suspended"
    return STATES.get(int(t["state"]), "?")


def saved_words(t):
    sp = int(t["host"]["sp"])
    u64 = gdb.lookup_type("unsigned long").pointer()
    words = gdb.Value(sp).cast(u64)
    return sp, [int(words[i + 1]) for i in range(7)]


def select_runner():
    tid = int(kernel()["runner_tid"])
    for thread in gdb.selected_inferior().threads():
        if thread.ptid[1] == tid:
            thread.switch()
            gdb.execute("frame 0", to_string=True)
            return True
    return False


class KportTasks(gdb.Command):
    """List the kernel port's tasks."""

    def __init__(self):
        super().__init__("kport-tasks", gdb.COMMAND_STATUS)

    def invoke(self, arg, from_tty):
        print("%-18s %-24s %-10s %4s %4s  %s" % ("handle", "name", "state", "prio", "base", "saved sp"))
        for t, running in tasks():
            sp = "-" if running else "0x%x" % int(t["host"]["sp"])
            print("0x%-16x %-24s %-10s %4d %4d  %s" % (int(t), task_name(t), task_state(t, running),
                                                     int(t["priority"]), int(t["base_priority"]), sp))


class KportBacktrace(gdb.Command):
    """Backtrace of kernel port tasks: kport-bt [NAME...]."""

    def __init__(self):
        super().__init__("kport-bt", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        wanted = gdb.string_to_argv(arg)
        if not select_runner():
            raise gdb.GdbError("no runner thread: is the scheduler running?")
        for t, running in tasks():
            name = task_name(t)
            if wanted and name not in wanted:
                continue
            print("---- %s (%s)" % (name, task_state(t, running)))
            if running:
                gdb.execute("bt")
                continue
            sp, words = saved_words(t)
            try:
                self.unwind(sp, words)
            except gdb.error as e:
                # A core file's registers cannot be written.
                print("saved return address 0x%x (%s)" % (words[6], e))

    @staticmethod
    def unwind(sp, words):
        old = {r: int(gdb.parse_and_eval("$" + r)) for r in RESTORED}
        try:
            for reg, value in zip(SAVED, words):
                gdb.execute("set $%s = %d" % (reg, value), to_string=True)
            gdb.execute("set $rsp = %d" % (sp + 64), to_string=True)
            gdb.execute("bt")
        finally:
            for reg in RESTORED:
                gdb.execute("set $%s = %d" % (reg, old[reg]), to_string=True)
            gdb.execute("frame 0", to_string=True)


KportTasks()
KportBacktrace()
