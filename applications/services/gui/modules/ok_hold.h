/**
 * The hold of Ok that freezes a module's navigation until its Release. A key
 * injected by software may never be released: while held, Ok keeps sending
 * Long and Repeat events (at most 300 ms apart), so a hold with no Ok event
 * for OK_HOLD_LAPSE_MS is over, and the module moves on as if released.
 */
#pragma once

#include <stdint.h>

#include "rova/core/kernel.h"

#define OK_HOLD_LAPSE_MS 1000U

class OkHold {
public:
    // Lives in zeroed model memory: all-zero is "not held".
    void press() {
        held_ = true;
        last_tick_ = rova_get_tick();
    }
    // Any Ok event of the hold keeps it alive.
    void touch() {
        if(held_) last_tick_ = rova_get_tick();
    }
    // True when a hold ended (a Release that matches a Press).
    bool release() {
        const bool was = held_;
        held_ = false;
        return was;
    }
    bool held() const {
        return held_;
    }
    // True once when a hold has gone quiet too long; it is then over.
    bool lapse() {
        if(!held_ || rova_get_tick() - last_tick_ < rova_ms_to_ticks(OK_HOLD_LAPSE_MS)) return false;
        held_ = false;
        return true;
    }

private:
    bool held_;
    uint32_t last_tick_;
};
