/**
 * The simulator's control channel: one request per line, one reply line
 * starting "ok" or "error: <reason>", over a Unix stream socket at
 * STATE/control, an optional TCP listener on 127.0.0.1, and scripts read at
 * boot. Host modules register their commands into one table; commands run
 * in the client's host thread and reach the firmware only as a wire or an
 * interrupt would.
 */
#pragma once

#include <string>

#include "targets/host/hal/board.h"

namespace host_control {

// Where a request comes from. Only a local user's own socket or script may
// name files outside the state folder: a TCP port is open to every local user.
struct Origin {
    bool trusted;
};

// Gets the text after the command name (leading spaces removed) and returns
// the reply line without its line end.
using Handler = std::string (*)(const std::string& args, const Origin& origin);

// Before start(). A repeated name is a programming error (aborts).
void add_command(const char* name, const char* usage, Handler handler);

// Called with the path of the PNG to write when a script line fails.
using FailureShot = bool (*)(const std::string& path);
void set_failure_shot(FailureShot shot);

// One request line (no line end): the reply line.
std::string execute(const std::string& line, const Origin& origin);

// Resolves FILE of a command: any path for trusted origins; otherwise a
// relative path inside the state folder without "..". Empty on refusal.
std::string resolve_output_path(const std::string& file, const Origin& origin);

// Command-line flags of this module: returns the number of arguments used
// (0: not ours), or -1 after printing an error.
int parse_flag(const char* arg, const char* value);
const char* usage_text();

// Opens the listeners and starts a script given with --script. False, with a
// message on standard error, when a listener asked for cannot open.
bool start(const HostBoardConfig* config);

} // namespace host_control
