/* Built with -mpure-code: addresses come as MOVW/MOVT pairs, some with addends. */
extern int fw_value;
extern int fw_counter;
static int local_words[16];

int entry(int x) {
    local_words[3] = x;
    return fw_value + (&fw_counter)[2] + local_words[x & 15];
}
