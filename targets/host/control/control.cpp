// The control channel: command table, line protocol, socket listeners and
// the boot script.
#include "targets/host/control/control.h"
#include "targets/host/control/outputs_commands.h"
#include "targets/host/control/card_commands.h"
#include "targets/host/control/power_commands.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <algorithm>

#include "targets/host/kernel/kport_host.h"

namespace host_control {
namespace {

// Longest request a socket client can send, not counting the line feed: 4096 bytes pass, one more
// makes the line overlong. Script lines are not held to it.
constexpr size_t kLineMax = 4096;

struct Command {
    std::string usage;
    Handler handler;
};

// Filled by parse_flag and read once start runs; port 0 means no TCP listener was asked for.
struct Settings {
    int tcp_port = 0;
    std::string script;
    bool exit_after_script = false;
};

// A function-local static is built on first use, so registration works even from constructors that
// run before main. Nothing locks the map: all commands have to be added before start() launches
// the threads that search it. Its ordering also makes help list commands by name.
std::map<std::string, Command>& table() {
    static std::map<std::string, Command> commands;
    return commands;
}

Settings g_settings;
std::string g_state_dir;
FailureShot g_failure_shot = nullptr;

// Stripping the carriage return lets requests with CRLF line ends work. Text of blanks alone gives
// an empty string.
std::string trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if(start == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a client that hung up into a false result; without it SIGPIPE could end the whole
// simulator.
bool send_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while(left > 0) {
        const ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// One client: lines in, reply lines out, until it hangs up.
void serve(int fd, Origin origin) {
    std::string line;
    bool overlong = false;
    char buffer[512];
    for(;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n < 0 && errno == EINTR) continue;
        // Bytes received after the last line feed are dropped here, so a request cut off by a
        // hang-up is not run.
        if(n <= 0) break;
        for(ssize_t i = 0; i < n; i++) {
            if(buffer[i] != '\n') {
                // Once the line is full, further bytes are discarded up to the line feed. The
                // client then gets one error for the whole line, and the next request starts
                // clean.
                if(line.size() < kLineMax) {
                    line += buffer[i];
                } else {
                    overlong = true;
                }
                continue;
            }
            const std::string reply = overlong ? "error: line too long" : execute(line, origin);
            line.clear();
            overlong = false;
            if(!send_all(fd, reply + "\n")) {
                close(fd);
                return;
            }
        }
    }
    close(fd);
}

void accept_loop(int listener, Origin origin) {
    for(;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) {
            if(errno == EINTR || errno == ECONNABORTED) continue;
            // An error such as running out of descriptors would come back at once, so the pause
            // keeps this loop from spinning until some are free.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Each client has its own thread, so a long sleep request holds up only its sender.
        // Handlers can therefore run at the same time as one another.
        std::thread(serve, fd, origin).detach();
    }
}

bool open_unix(const std::string& path) {
    sockaddr_un address{};
    // The address must also hold the terminating null, which the memcpy below copies. With the
    // 108-byte sun_path of Linux, the longest accepted path has 107 characters.
    if(path.size() >= sizeof(address.sun_path)) {
        fprintf(stderr, "nimbal-sim: the control socket path is too long: %s\n", path.c_str());
        return false;
    }
    // bind() fails on a name that already exists. Testing the type with lstat means that only a
    // socket is removed, not an ordinary file or a link with that name.
    struct stat st;
    // A socket left by an earlier run (or this run before a reset) goes.
    if(lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Only this user may connect: the socket is created without group or other rights.
    const mode_t old = umask(0077);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // The mask belongs to the whole process, so it is put back at once, whether or not bind()
    // worked.
    umask(old);
    if(!bound || listen(fd, 8) != 0) {
        fprintf(stderr, "nimbal-sim: cannot open the control socket %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    std::thread(accept_loop, fd, Origin{true}).detach();
    return true;
}

bool open_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return false;
    const int yes = 1;
    // Lets a restarted simulator bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "nimbal-sim: cannot listen for control on 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(fd);
        return false;
    }
    fprintf(stderr, "control on TCP: 127.0.0.1:%d\n", port);
    // The false mark travels with each request, and makes resolve_output_path confine file names
    // to the state folder.
    std::thread(accept_loop, fd, Origin{false}).detach();
    return true;
}

// Blocks the calling thread, which is how a script waits between steps. The end check refuses
// "12x", and "-1" wraps to a huge value that the upper limit refuses.
std::string sleep_command(const std::string& args, const Origin&) {
    char* end = nullptr;
    const unsigned long ms = strtoul(args.c_str(), &end, 10);
    if(args.empty() || *end || ms > 600000) return "error: sleep takes milliseconds (0-600000)";
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "ok";
}

std::string help_command(const std::string&, const Origin&) {
    std::string out = "ok";
    for(const auto& [name, command] : table()) out += " | " + command.usage;
    return out;
}

// The firmware's tasks on one line, for a test that has stopped hearing
// from the firmware: read from the port, so it answers while the tasks hang.
std::string tasks_command(const std::string& args, const Origin&) {
    if(!args.empty()) return "error: tasks takes no arguments";
    // The first call only measures. The spare 1024 bytes leave room for a list that grows before
    // the second call, and the min() below keeps the length inside the buffer if it grows further.
    std::string text(kport_host_task_list(nullptr, 0) + 1024, '\0');
    text.resize(std::min(text.size() - 1, kport_host_task_list(text.data(), text.size())));
    std::string out = "ok";
    const char* separator = " ";
    // The columns' padding means nothing on one line.
    for(size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if(end == std::string::npos) end = text.size();
        std::string task;
        // Keeps a space only after a non-space character, so "a   b  " becomes "a b " and the loop
        // below removes the last one.
        for(size_t i = at; i < end; i++)
            if(text[i] != ' ' || (!task.empty() && task.back() != ' ')) task += text[i];
        while(!task.empty() && task.back() == ' ') task.pop_back();
        out += separator + task;
        separator = "; ";
        at = end + 1;
    }
    return out;
}

// The boot script: the same commands, one a line, '#' comments.
void run_script(const std::string& path) {
    std::ifstream in(path);
    if(!in) {
        fprintf(stderr, "nimbal-sim: cannot read the script %s\n", path.c_str());
        exit(1);
    }
    std::string line;
    unsigned number = 0;
    const Origin origin{true};
    while(std::getline(in, line)) {
        number++;
        // The cut is made at the first '#' anywhere in the line, so an argument cannot contain
        // one.
        const size_t hash = line.find('#');
        if(hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if(line.empty()) continue;
        // Runs in this thread, so each command has returned before the next line is read.
        const std::string reply = execute(line, origin);
        if(reply.rfind("ok", 0) == 0) continue;
        fprintf(stderr, "nimbal-sim: %s:%u: %s: %s\n", path.c_str(), number, line.c_str(), reply.c_str());
        const std::string shot = path + ".line" + std::to_string(number) + ".png";
        if(g_failure_shot && g_failure_shot(shot)) fprintf(stderr, "nimbal-sim: the frame is in %s\n", shot.c_str());
        fflush(stderr);
        exit(1);
    }
    fprintf(stderr, "nimbal-sim: script %s done\n", path.c_str());
    // Without the flag only this thread ends, and the simulator keeps running.
    if(g_settings.exit_after_script) {
        fflush(stdout);
        fflush(stderr);
        exit(0);
    }
}

// Its constructor runs during static initialisation, so the built-in commands are in the table
// before start() can open a listener.
struct Builtins {
    Builtins() {
        add_command("sleep", "sleep MS", sleep_command);
        add_command("help", "help", help_command);
        add_command("tasks", "tasks", tasks_command);
        host_control_register_outputs_commands();
        host_control_register_card_commands();
        host_control_register_power_commands();
    }
} g_builtins;

} // namespace

// emplace leaves an existing entry alone and reports false, which is how a duplicate is noticed.
void add_command(const char* name, const char* usage, Handler handler) {
    if(!table().emplace(name, Command{usage, handler}).second) {
        fprintf(stderr, "nimbal-sim: control command %s registered twice\n", name);
        abort();
    }
}

void set_failure_shot(FailureShot shot) {
    g_failure_shot = shot;
}

// Sockets and scripts both come through here, and the handler runs in the caller's thread. " card
// insert" gives the name "card" and the arguments "insert"; a lone word gives empty arguments.
std::string execute(const std::string& line, const Origin& origin) {
    const std::string text = trim(line);
    const size_t space = text.find_first_of(" \t");
    const std::string name = text.substr(0, space);
    const std::string args = space == std::string::npos ? std::string() : trim(text.substr(space));
    if(name.empty()) return "error: empty request";
    const auto found = table().find(name);
    if(found == table().end()) return "error: unknown command " + name;
    return found->second.handler(args, origin);
}

std::string resolve_output_path(const std::string& file, const Origin& origin) {
    if(file.empty()) return {};
    if(origin.trusted) return file;
    if(file[0] == '/') return {};
    // Checks each part between slashes: "shots/a.png" passes and lands under the state folder,
    // while "../a" and "a//b" are refused. The <= matters for "a/", where start equals the size
    // and the empty last part must still be seen.
    for(size_t start = 0; start <= file.size();) {
        const size_t slash = file.find('/', start);
        const std::string part = file.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if(part == ".." || part.empty()) return {};
        if(slash == std::string::npos) break;
        start = slash + 1;
    }
    return g_state_dir + "/" + file;
}

int parse_flag(const char* arg, const char* value) {
    if(!strcmp(arg, "--exit-after-script")) {
        g_settings.exit_after_script = true;
        return 1;
    }
    if(!strcmp(arg, "--script")) {
        if(!value || !*value) {
            fprintf(stderr, "nimbal-sim: missing value for --script\n");
            return -1;
        }
        g_settings.script = value;
        return 2;
    }
    if(!strcmp(arg, "--control-tcp")) {
        char* end = nullptr;
        const long port = value ? strtol(value, &end, 10) : 0;
        // The order of the tests matters: end is only set when a value was given, so the null test
        // comes first.
        if(!value || end == value || *end || port < 1 || port > 65535) {
            fprintf(stderr, "nimbal-sim: --control-tcp takes a TCP port (1-65535)\n");
            return -1;
        }
        g_settings.tcp_port = (int)port;
        return 2;
    }
    return 0;
}

const char* usage_text() {
    return "  --control-tcp PORT   also take control requests on 127.0.0.1:PORT (STATE/control always)\n"
           "                         e.g. --control-tcp 2424, then: echo 'key ok short' | nc -q1 127.0.0.1 2424\n"
           "  --script FILE        run control requests from FILE at boot (# comments, expect-frame, sleep)\n"
           "                         e.g. --script tests/scenarios/demo.txt\n"
           "  --exit-after-script  end with status 0 once the script has run\n";
}

bool start(const HostBoardConfig* config) {
    // Set before any thread starts, because the socket path and resolve_output_path both depend on
    // it.
    g_state_dir = config->state_dir;
    // Checked here and not in parse_flag, since the two flags may come in either order.
    if(g_settings.exit_after_script && g_settings.script.empty()) {
        fprintf(stderr, "nimbal-sim: --exit-after-script needs --script\n");
        return false;
    }
    // The socket is a convenience: a folder where none can be made still boots.
    open_unix(g_state_dir + "/control");
    if(g_settings.tcp_port && !open_tcp(g_settings.tcp_port)) return false;
    // The script gets its own thread, so start() returns to the caller while it is still running.
    if(!g_settings.script.empty()) std::thread(run_script, g_settings.script).detach();
    return true;
}

} // namespace host_control
