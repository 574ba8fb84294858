/* Imports two functions no firmware exports. */
extern int fw_add(int a, int b);
extern int fw_not_exported(int x);
extern int fw_also_missing;

int package_main(void* args) {
    (void)args;
    return fw_add(fw_not_exported(1), fw_also_missing);
}
