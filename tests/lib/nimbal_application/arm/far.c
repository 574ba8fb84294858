/* Two firmware functions beyond a BL's reach: one trampoline each, shared by both calls. */
extern int fw_far(int value);
extern int fw_far_other(int value);

int entry(int x) {
    return fw_far(x) + fw_far(x + 2) + fw_far_other(x);
}
