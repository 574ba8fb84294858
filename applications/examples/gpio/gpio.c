/* GPIO: the header's pins with their mode and level. Up and Down pick a pin,
 * Right makes it an output, Left an input, OK flips an output's level, Back
 * leaves. Pins the debugger owns are not listed. */
#include <stdio.h>

#include "applications/services/gui/gui.h"
#include "applications/services/gui/view_port.h"
#include "applications/services/input/input.h"
#include "hal/rova_hal_gpio.h"
#include "hal/rova_hal_resources.h"
#include "rova/core/message_queue.h"
#include "rova/core/record.h"

/* Four rows at baselines 22, 32, 42 and 52 fit between the title and the key hints at 63. */
#define ROWS_SHOWN 4
/* Capacity of GpioTool.pins; collect_pins stops there and leaves further pins out. */
#define PINS_MAX 32

/* Lives on the stack of gpio_app and is handed to both view port callbacks as their context, so it
   must outlast the view port's time in the GUI. */
typedef struct {
    const GpioPinRecord* pins[PINS_MAX];
    size_t count;
    size_t selected;
    ViewPort* view_port;
    RovaMessageQueue* events;
} GpioTool;

static void collect_pins(GpioTool* tool) {
    tool->count = 0;
    for(size_t i = 0; i < gpio_pins_count && tool->count < PINS_MAX; i++) {
        /* A number of 0 marks a row without a header pin. The list keeps pointers into gpio_pins
           and copies nothing. */
        if(gpio_pins[i].number != 0 && !gpio_pins[i].debug) tool->pins[tool->count++] = &gpio_pins[i];
    }
}

/* Reads mode and level from the hardware at each draw, so the screen shows the pins as they are
   then, not a remembered state. */
static void draw(Canvas* canvas, void* context) {
    GpioTool* tool = context;
    canvas_clear(canvas);
    canvas_set_font(canvas, FontPrimary);
    canvas_draw_str(canvas, 2, 10, "GPIO pins");
    canvas_set_font(canvas, FontSecondary);
    if(tool->count == 0) {
        canvas_draw_str(canvas, 2, 30, "No header pins");
        return;
    }
    /* Scrolls just enough to keep the selection on the bottom row. With selected at 5, first is 2
       and rows 2 to 5 appear; up to 3 the list stays at the top. */
    size_t first = tool->selected >= ROWS_SHOWN ? tool->selected - (ROWS_SHOWN - 1) : 0;
    for(size_t row = 0; row < ROWS_SHOWN && first + row < tool->count; row++) {
        const GpioPinRecord* record = tool->pins[first + row];
        const int output = rova_hal_gpio_mode_is_output(rova_hal_gpio_get_mode(record->pin));
        char line[32];
        snprintf(line, sizeof(line), "%c%-4s pin %-2u %s %d", first + row == tool->selected ? '>' : ' ',
            record->name, (unsigned)record->number, output ? "out" : "in ", rova_hal_gpio_read(record->pin) ? 1 : 0);
        canvas_draw_str(canvas, 2, 22 + 10 * (int)row, line);
    }
    canvas_draw_str(canvas, 2, 63, "<in  >out  OK flip");
}

/* Runs in the GUI thread: only queues, and never waits for a full queue. */
static void on_input(InputEvent* event, void* context) {
    GpioTool* tool = context;
    rova_message_queue_put(tool->events, event, 0);
}

/* False when the tool should end. */
static int handle(GpioTool* tool, const InputEvent* event) {
    /* Other event types are ignored but keep the tool running, hence 1. */
    if(event->type != InputTypeShort && event->type != InputTypeRepeat) return 1;
    if(event->key == InputKeyBack) return 0;
    /* With no pins there is nothing to select; going on would use an unset pointer and, for Down,
       take a remainder by zero. Back is tested earlier so that an empty tool can still be left. */
    if(tool->count == 0) return 1;
    const GpioPin* pin = tool->pins[tool->selected]->pin;
    switch(event->key) {
    case InputKeyUp:
        /* The index is unsigned, so 0 is wrapped by hand to the last pin instead of being
           decremented. */
        tool->selected = tool->selected ? tool->selected - 1 : tool->count - 1;
        break;
    case InputKeyDown:
        tool->selected = (tool->selected + 1) % tool->count;
        break;
    case InputKeyRight:
        rova_hal_gpio_init_simple(pin, GpioModeOutputPushPull);
        break;
    case InputKeyLeft:
        rova_hal_gpio_init_simple(pin, GpioModeInput);
        break;
    case InputKeyOk:
        /* An input is left alone; for an output the new level is the inverse of the one read back. */
        if(rova_hal_gpio_mode_is_output(rova_hal_gpio_get_mode(pin))) rova_hal_gpio_write(pin, !rova_hal_gpio_read(pin));
        break;
    default:
        break;
    }
    return 1;
}

int32_t gpio_app(void* args) {
    (void)args;
    GpioTool tool = {0};
    collect_pins(&tool);
    tool.events = rova_message_queue_alloc(8, sizeof(InputEvent));
    tool.view_port = view_port_alloc();
    /* Callbacks and queue are in place before the view port joins the GUI, since drawing and input
       may begin from then on. */
    view_port_draw_callback_set(tool.view_port, draw, &tool);
    view_port_input_callback_set(tool.view_port, on_input, &tool);
    Gui* gui = rova_record_open(RECORD_GUI);
    gui_add_view_port(gui, tool.view_port, GuiLayerFullscreen);

    InputEvent event;
    while(rova_message_queue_get(tool.events, &event, RovaWaitForever) == RovaStatusOk) {
        if(!handle(&tool, &event)) break;
        /* Redraws after events that changed nothing as well, which also refreshes the levels shown
           for inputs. */
        view_port_update(tool.view_port);
    }

    /* The view port leaves the GUI before it, the queue and the stack-held tool go away, because
       its callbacks use all of them. */
    gui_remove_view_port(gui, tool.view_port);
    rova_record_close(RECORD_GUI);
    view_port_free(tool.view_port);
    rova_message_queue_free(tool.events);
    return 0;
}
