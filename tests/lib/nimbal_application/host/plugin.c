/* A plug-in: its entry point hands out a descriptor whose entry point the host calls. */
#include <stdint.h>

typedef struct {
    const char* appid;
    uint32_t ep_api_version;
    const void* entry_point;
} Descriptor;

static int initialised;

__attribute__((constructor)) static void set_up(void) {
    initialised = 7;
}

static int plugin_function(int x) {
    return x + initialised;
}

static const Descriptor descriptor = {"test_host", 3, (const void*)plugin_function};

const Descriptor* plugin_ep(void) {
    return &descriptor;
}
