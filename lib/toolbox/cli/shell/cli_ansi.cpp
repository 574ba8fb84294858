/*
 * Turns received bytes into key combinations, one byte at a time. Each call to
 * cli_ansi_parser_feed either moves to a deeper state and answers "not done", or yields a
 * combination and is back in the initial state, ready for the next key. The parser has no clock:
 * it cannot tell a lone ESC from the start of a sequence until the caller reports a quiet line
 * through cli_ansi_parser_feed_timeout.
 */
#include "lib/toolbox/cli/shell/cli_ansi.h"

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

struct CliAnsiParser {
    CliAnsiParserState state;
    // Read only in the last state, which is entered right after this is set, so a value left from
    // an earlier sequence has no effect.
    CliModKey modifiers;
};

namespace {

constexpr CliAnsiParserResult pending() {
    return {false, {CliModKeyNo, CliKeyUnrecognized}};
}

constexpr CliAnsiParserResult done(CliKey key, CliModKey modifiers = CliModKeyNo) {
    return {true, {modifiers, key}};
}

// Final byte of a cursor sequence, "A" to "H".
constexpr CliKey final_byte_key(char c) {
    // "E" and "G" lie in the range is_final_byte accepts but have no key, so they come out as
    // CliKeyUnrecognized.
    switch(c) {
    case 'A':
        return CliKeyUp;
    case 'B':
        return CliKeyDown;
    case 'C':
        return CliKeyRight;
    case 'D':
        return CliKeyLeft;
    case 'F':
        return CliKeyEnd;
    case 'H':
        return CliKeyHome;
    default:
        return CliKeyUnrecognized;
    }
}

constexpr bool is_final_byte(char c) {
    return c >= 'A' && c <= 'H';
}

} // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) {
    CliAnsiParser* parser = static_cast<CliAnsiParser*>(rova_calloc(1, sizeof(CliAnsiParser)));
    parser->state = CliAnsiParserStateInitial;
    return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    rova_check(parser);
    rova_free(parser);
}

CliAnsiParserState cli_ansi_parser_get_state(const CliAnsiParser* parser) {
    rova_check(parser);
    return parser->state;
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    rova_check(parser);
    const CliKey byte = static_cast<CliKey>(c);

    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiParserStateEscape;
            return pending();
        }
        return done(byte);

    case CliAnsiParserStateEscape:
        // A second ESC gives the Esc key at once, without waiting for the timeout. ESC followed by
        // "b" gives Alt with "b".
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiParserStateInitial;
            return done(CliKeyEsc);
        }
        if(c == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            return pending();
        }
        parser->state = CliAnsiParserStateInitial;
        return done(byte, CliModKeyAlt);

    case CliAnsiParserStateEscapeBrace:
        // Only a "1" leads on towards a modifier. With ESC [ D the sequence ends in this state as
        // CliKeyLeft.
        if(c == '1') {
            parser->state = CliAnsiParserStateEscapeBraceOne;
            return pending();
        }
        parser->state = CliAnsiParserStateInitial;
        return done(is_final_byte(c) ? final_byte_key(c) : CliKey(CliKeyUnrecognized));

    case CliAnsiParserStateEscapeBraceOne:
        if(c == ';') {
            parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
            return pending();
        }
        parser->state = CliAnsiParserStateInitial;
        return done(CliKeyUnrecognized);

    case CliAnsiParserStateEscapeBraceOneSemicolon:
        // The terminal sends 1 + bit set (Shift 1, Alt 2, Ctrl 4, Meta 8); bit 0 is dropped.
        parser->modifiers = static_cast<CliModKey>((byte - '0') & ~1U);
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return pending();

    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        parser->state = CliAnsiParserStateInitial;
        return done(is_final_byte(c) ? final_byte_key(c) : CliKey(CliKeyUnrecognized), parser->modifiers);
    }

    // Each state above returns, so this is reached only if `state` holds a value outside 0 to 5.
    rova_crash("CliAnsiParser: bad state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    rova_check(parser);
    // Taken before the reset, which would otherwise hide that an ESC was pending.
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    return lone_escape ? done(CliKeyEsc) : pending();
}
