/**
 * Terminal escape sequences: the key combinations a terminal sends, a
 * byte-at-a-time decoder for them, and the output sequences the shell uses.
 *
 * The decoder is usable on its own: feed it every received byte, and call
 * cli_ansi_parser_feed_timeout once the line has been quiet for a while, so
 * that a lone ESC becomes the Esc key.
 */
#pragma once

#include "rova/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_ANSI_ESC "\033"
#define CLI_ANSI_CSI CLI_ANSI_ESC "["
#define CLI_ANSI_RESET CLI_ANSI_CSI "0m"
#define CLI_ANSI_FG_RED CLI_ANSI_CSI "31m"
#define CLI_ANSI_FG_GREEN CLI_ANSI_CSI "32m"
#define CLI_ANSI_FG_BRIGHT_WHITE CLI_ANSI_CSI "97m"
#define CLI_ANSI_INVERT CLI_ANSI_CSI "7m"
#define CLI_ANSI_INSERT_MODE_ON CLI_ANSI_CSI "4h"
#define CLI_ANSI_INSERT_MODE_OFF CLI_ANSI_CSI "4l"
#define CLI_ANSI_ERASE_LINE_END CLI_ANSI_CSI "0K"
#define CLI_ANSI_ERASE_SCREEN_END CLI_ANSI_CSI "0J"
#define CLI_ANSI_ERASE_SCREEN CLI_ANSI_CSI "2J"
#define CLI_ANSI_ERASE_SCROLLBACK CLI_ANSI_CSI "3J"
#define CLI_ANSI_CURSOR_HOME CLI_ANSI_CSI "1;1H"
/* Cursor moves by a count given to the format ("%zu"). */
#define CLI_ANSI_CURSOR_UP_FMT CLI_ANSI_CSI "%zuA"
#define CLI_ANSI_CURSOR_DOWN_FMT CLI_ANSI_CSI "%zuB"
#define CLI_ANSI_CURSOR_RIGHT_FMT CLI_ANSI_CSI "%zuC"
#define CLI_ANSI_CURSOR_LEFT_FMT CLI_ANSI_CSI "%zuD"
/* Column, 1 based. */
#define CLI_ANSI_CURSOR_COLUMN_FMT CLI_ANSI_CSI "%zuG"

typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKeyValue;

/* One byte: the named values above, or any other byte passed through. */
typedef uint8_t CliKey;

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKeyValue;

/* Bit set of CliModKeyValue. */
typedef uint8_t CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserStateValue;

typedef uint8_t CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);

/* Feeds one received byte. */
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
/* The line went quiet: a pending ESC becomes Esc, an unfinished sequence is dropped. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

/* For tests and diagnostics. */
CliAnsiParserState cli_ansi_parser_get_state(const CliAnsiParser* parser);

#ifdef __cplusplus
}
#endif
