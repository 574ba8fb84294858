/* A host package: firmware calls and data far away, a constructor and a
 * destructor, a function pointer table, zeroed data and the argument text. */
#include <stdint.h>

extern int32_t fw_add(int32_t a, int32_t b);
extern int fw_counter;
extern const char fw_greeting[];

static int constructed;
static char copy[64];

static int triple(int x) {
    return x * 3;
}

int (*operations[])(int) = {triple};

__attribute__((constructor)) static void set_up(void) {
    constructed = 42;
    fw_counter += 1;
}

__attribute__((destructor)) static void tear_down(void) {
    fw_counter += 100;
}

int32_t package_main(void* args) {
    const char* text = args;
    int n = 0;
    while(text && text[n] && n < 63) {
        copy[n] = text[n];
        n++;
    }
    /* 42 + 3 * counter + length + first letter of the firmware's greeting */
    return fw_add(constructed, operations[0](fw_counter)) + n + fw_greeting[0];
}
