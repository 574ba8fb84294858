/* The package both loaders load: a plug-in with a constructor, a table of
 * functions, firmware calls and firmware data. */
#include <stdint.h>

/* Loading the package runs a constructor that fills a 256-entry table by calling 32 generated
   functions through pointers, and each of them uses both firmware symbols. The exported function
   hands out a static descriptor whose run function reads that table, so the constructor has to run
   first. */
extern int32_t fw_add(int32_t a, int32_t b);
extern int fw_counter;

typedef struct {
    const char* appid;
    uint32_t ep_api_version;
    const void* entry_point;
} Descriptor;

#define STEP(n) \
    static int step_##n(int x) { return fw_add(x, n) ^ (fw_counter + n); }
STEP(0) STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7)
STEP(8) STEP(9) STEP(10) STEP(11) STEP(12) STEP(13) STEP(14) STEP(15)
STEP(16) STEP(17) STEP(18) STEP(19) STEP(20) STEP(21) STEP(22) STEP(23)
STEP(24) STEP(25) STEP(26) STEP(27) STEP(28) STEP(29) STEP(30) STEP(31)

int (*const steps[])(int) = {
    step_0, step_1, step_2, step_3, step_4, step_5, step_6, step_7,
    step_8, step_9, step_10, step_11, step_12, step_13, step_14, step_15,
    step_16, step_17, step_18, step_19, step_20, step_21, step_22, step_23,
    step_24, step_25, step_26, step_27, step_28, step_29, step_30, step_31,
};

static const char* names[] = {"alpha", "beta", "gamma", "delta"};
static int state[256];

__attribute__((constructor)) static void set_up(void) {
    /* The mask cycles through the 32 functions: i = 33 stores fw_add(33, 1) ^ (fw_counter + 1). */
    for(int i = 0; i < 256; i++) state[i] = steps[i & 31](i);
}

static int run(int x) {
    /* The masks keep a negative x in range too: -1 reads state[255] and the 'd' of "delta". */
    return state[x & 255] + names[x & 3][0];
}

static const Descriptor descriptor = {"bench", 1, (const void*)run};

const Descriptor* plugin_ep(void) {
    return &descriptor;
}
