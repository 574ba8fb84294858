// The task list for diagnostics: read through the port's own queries, so it
// works from any host thread while the tasks themselves are stuck.
#include "targets/host/kernel/kport_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string describe(const KPortTaskStatus& task) {
    char line[160];
    int n = snprintf(line, sizeof(line), "%-16s %-9s", task.name, kport_task_state_name(task.state));
    std::string text(line, (size_t)std::max(n, 0));
    KPortTaskWait wait;
    if(kport_task_wait(task.handle, &wait)) {
        text += " waits on ";
        text += wait.kind;
        if(wait.object) {
            snprintf(line, sizeof(line), " %p", wait.object);
            text += line;
        }
        if(wait.holder) {
            text += " held by ";
            text += kport_task_name(wait.holder);
        }
    }
    return text;
}

} // namespace

extern "C" size_t kport_host_task_list(char* out, size_t size) {
    // Tasks may come and go meanwhile: room for a few more than counted.
    std::vector<KPortTaskStatus> tasks(kport_task_count() + 8);
    tasks.resize(kport_task_snapshot(tasks.data(), tasks.size(), nullptr));
    std::sort(tasks.begin(), tasks.end(), [](const KPortTaskStatus& a, const KPortTaskStatus& b) {
        return strcmp(a.name, b.name) < 0;
    });
    std::string text;
    for(const KPortTaskStatus& task : tasks)
        text += describe(task) + "\n";
    if(size) {
        const size_t n = std::min(text.size(), size - 1);
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}
