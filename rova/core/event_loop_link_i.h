/**
 * Shared by the kernel objects: the event-loop link each one embeds.
 */
#pragma once

#include "rova/core/event_loop_link.h"

// An object may be freed only while nothing watches it.
#define ROVA_EVENT_LOOP_LINK_CHECK_FREE(link) rova_check(!(link).item_in && !(link).item_out)
