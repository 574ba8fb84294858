/**
 * The system log: level filter, one line format, and a list of output handlers.
 */
#pragma once

#include "rova/core/core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The order carries meaning: a message is printed when its level is not above the current one.
   Default is a request for info in rova_log_set_level, not a level of its own. */
typedef enum {
    RovaLogLevelDefault = 0,
    RovaLogLevelNone = 1,
    RovaLogLevelError = 2,
    RovaLogLevelWarn = 3,
    RovaLogLevelInfo = 4,
    RovaLogLevelDebug = 5,
    RovaLogLevelTrace = 6,
} RovaLogLevel;

/* Joins string literals at compile time, so clr must be a literal: "31" becomes the terminal
   sequence for normal weight, red text. */
#define ROVA_LOG_CLR(clr) "\033[0;" clr "m"
#define ROVA_LOG_CLR_RESET "\033[0m"
#define ROVA_LOG_CLR_BLACK "30"
#define ROVA_LOG_CLR_RED "31"
#define ROVA_LOG_CLR_GREEN "32"
#define ROVA_LOG_CLR_BROWN "33"
#define ROVA_LOG_CLR_BLUE "34"
#define ROVA_LOG_CLR_PURPLE "35"
#define ROVA_LOG_CLR_E ROVA_LOG_CLR(ROVA_LOG_CLR_RED)
#define ROVA_LOG_CLR_W ROVA_LOG_CLR(ROVA_LOG_CLR_BROWN)
#define ROVA_LOG_CLR_I ROVA_LOG_CLR(ROVA_LOG_CLR_GREEN)
#define ROVA_LOG_CLR_D ROVA_LOG_CLR(ROVA_LOG_CLR_BLUE)
#define ROVA_LOG_CLR_T ROVA_LOG_CLR(ROVA_LOG_CLR_PURPLE)

/* The data has no terminating zero, so size must be used, and it is valid only during the call.
   The callback may run in an interrupt or in crash mode, where waiting for a lock or using the
   heap is not possible. */
typedef void (*RovaLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/* Callback and context together identify a handler, so one callback can be registered several
   times with different contexts. */
typedef struct {
    RovaLogHandlerCallback callback;
    void* context;
} RovaLogHandler;

typedef struct {
    const char* str;
    RovaLogLevel level;
} RovaLogLevelDescription;

extern const RovaLogLevelDescription ROVA_LOG_LEVEL_DESCRIPTIONS[7];

void rova_log_init(void);
bool rova_log_add_handler(RovaLogHandler handler);
bool rova_log_remove_handler(RovaLogHandler handler);
/* Sends bytes as they are, without a level check; null data or size 0 does nothing. */
void rova_log_tx(const uint8_t* data, size_t size);
void rova_log_puts(const char* text);
void rova_log_print_format(RovaLogLevel level, const char* tag, const char* format, ...) ROVA_PRINTF(3, 4);
void rova_log_print_raw_format(RovaLogLevel level, const char* format, ...) ROVA_PRINTF(2, 3);
void rova_log_set_level(RovaLogLevel level);
RovaLogLevel rova_log_get_level(void);
bool rova_log_level_to_string(RovaLogLevel level, const char** str);
bool rova_log_level_from_string(const char* str, RovaLogLevel* level);

/* The level is tested inside the function, so arguments are evaluated even when the message is
   dropped. __VA_OPT__ leaves out the comma when there are none. */
#define ROVA_LOG_E(tag, format, ...) rova_log_print_format(RovaLogLevelError, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_W(tag, format, ...) rova_log_print_format(RovaLogLevelWarn, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_I(tag, format, ...) rova_log_print_format(RovaLogLevelInfo, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_D(tag, format, ...) rova_log_print_format(RovaLogLevelDebug, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_T(tag, format, ...) rova_log_print_format(RovaLogLevelTrace, tag, format __VA_OPT__(, ) __VA_ARGS__)

/* For building a line from pieces: each piece is locked separately, so another thread's output can
   fall between two of them. */
#define ROVA_LOG_RAW_E(format, ...) rova_log_print_raw_format(RovaLogLevelError, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_RAW_W(format, ...) rova_log_print_raw_format(RovaLogLevelWarn, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_RAW_I(format, ...) rova_log_print_raw_format(RovaLogLevelInfo, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_RAW_D(format, ...) rova_log_print_raw_format(RovaLogLevelDebug, format __VA_OPT__(, ) __VA_ARGS__)
#define ROVA_LOG_RAW_T(format, ...) rova_log_print_raw_format(RovaLogLevelTrace, format __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
}
#endif
