/**
 * GUI test support: a log capture and scripted view port clients that record
 * what reaches them.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "applications/services/gui/gui_i.h"
#include "rova/core/log.h"
#include "tests/support/log_capture.h"

namespace gui_test {

using test_util::LogCapture;

// A view port client: draws with `draw`, records every event as "NAME:Key:Type".
struct Client {
    std::string name;
    void (*draw)(Canvas* canvas) = nullptr;
    ViewPort* view_port = nullptr;
    std::vector<std::string>* journal = nullptr;

    void alloc() {
        view_port = view_port_alloc();
        view_port_draw_callback_set(view_port, on_draw, this);
        view_port_input_callback_set(view_port, on_input, this);
    }
    static void on_draw(Canvas* canvas, void* context) {
        Client* self = static_cast<Client*>(context);
        if(self->draw) self->draw(canvas);
    }
    static void on_input(InputEvent* event, void* context) {
        Client* self = static_cast<Client*>(context);
        if(self->journal) {
            self->journal->push_back(self->name + ":" + input_get_key_name(event->key) + ":" +
                                     input_get_type_name(event->type));
        }
    }
};

inline InputEvent event(InputKey key, InputType type, uint32_t counter = 1,
                        uint32_t source = INPUT_SEQUENCE_SOURCE_HARDWARE) {
    InputEvent e = {};
    e.sequence_source = source;
    e.sequence_counter = counter;
    e.key = key;
    e.type = type;
    return e;
}

} // namespace gui_test
