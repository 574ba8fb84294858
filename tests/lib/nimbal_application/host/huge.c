/* More zeroed data than the firmware heap holds. */
static char buffer[4 * 1024 * 1024];

int package_main(void* args) {
    buffer[(unsigned long)args & 0xFFFF] = 1;
    return buffer[0];
}
