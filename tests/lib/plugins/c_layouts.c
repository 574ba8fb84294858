/* The public types as C sees them, for the test that compares them with C++. */
#include <stddef.h>

#include "applications/services/input/input.h"
#include "hal/rova_hal_resources.h"
#include "lib/nimbal_application/nimbal_application.h"
#include "lib/toolbox/cli/cli_command.h"

#define LAYOUT(type, field) \
    { #type "." #field, sizeof(type), offsetof(type, field), sizeof(((type*)0)->field) }

typedef struct {
    const char* name;
    size_t size;
    size_t offset;
    size_t field_size;
} CLayout;

const CLayout c_layouts[] = {
#include "shared_layouts.inc"
};
const size_t c_layouts_count = sizeof(c_layouts) / sizeof(c_layouts[0]);
