/**
 * Kernel start-up.
 */
#pragma once

#include "rova/core/api_lock.h"
#include "rova/core/base.h"
#include "rova/core/check.h"
#include "rova/core/event_flag.h"
#include "rova/core/event_loop.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"
#include "rova/core/message_queue.h"
#include "rova/core/mutex.h"
#include "rova/core/pubsub.h"
#include "rova/core/record.h"
#include "rova/core/semaphore.h"
#include "rova/core/stream_buffer.h"
#include "rova/core/string.h"
#include "rova/core/thread.h"
#include "rova/core/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel initialisation: reaper queue, logging, records. Thread mode, before the scheduler. */
void rova_init(void);
/* Starts the scheduler; does not return while the system runs. */
void rova_run(void);

#ifdef __cplusplus
}
#endif
