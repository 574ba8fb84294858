/*
 * Keeps the shell's commands in a hash map from name to command, guarded by one recursive mutex.
 * Adding, deleting and looking up go through RegistryLock and then the dict functions, which do no
 * locking themselves. The map owns its entries and their name strings, but a command's context
 * pointer is only stored and never freed here. Walking the map is the caller's job: take
 * cli_registry_lock, get the map, run the iterator, and unlock when the names and commands it
 * returned are no longer used.
 */
#include "lib/toolbox/cli/cli_registry.h"

#include <string.h>

#include "lib/toolbox/cli/cli_registry_i.h"
#include "rova/core/check.h"
#include "rova/core/memmgr.h"
#include "rova/core/mutex.h"

namespace {

// Must not be zero: bucket_of divides by the bucket count, and growing only doubles it.
constexpr size_t kInitialBuckets = 16;
// Chains longer than this on average make the map grow.
constexpr size_t kMaxLoad = 2;

// One link of a bucket's chain. It owns the name, which is a copy made by dict_set.
struct CliCommandDictEntry {
    RovaString* name;
    CliRegistryCommand command;
    CliCommandDictEntry* next;
};

} // namespace

// The size counts entries over all chains and must follow each insertion and removal, since
// dict_set decides from it when to grow.
struct CliCommandDict {
    CliCommandDictEntry** buckets;
    size_t bucket_count;
    size_t size;
};

struct CliRegistry {
    CliCommandDict commands;
    RovaMutex* mutex;
};

namespace {

// Scoped hold of the registry mutex; recursive, so public operations nest.
class RegistryLock {
public:
    explicit RegistryLock(CliRegistry* registry)
        : registry_(registry) {
        cli_registry_lock(registry_);
    }
    ~RegistryLock() {
        cli_registry_unlock(registry_);
    }
    // A copy would release the mutex a second time in its destructor.
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    CliRegistry* registry_;
};

// The zeroed table makes every chain start out empty, which link_entry and dict_find rely on to
// stop.
void dict_init(CliCommandDict* dict, size_t bucket_count) {
    dict->buckets = static_cast<CliCommandDictEntry**>(rova_calloc(bucket_count, sizeof(CliCommandDictEntry*)));
    dict->bucket_count = bucket_count;
    dict->size = 0;
}

// Leaves no buckets behind, so the map must go through dict_init before any further lookup.
void dict_clear(CliCommandDict* dict) {
    for(size_t i = 0; i < dict->bucket_count; i++) {
        CliCommandDictEntry* entry = dict->buckets[i];
        while(entry) {
            CliCommandDictEntry* next = entry->next;
            rova_string_free(entry->name);
            rova_free(entry);
            entry = next;
        }
    }
    rova_free(dict->buckets);
    dict->buckets = nullptr;
    dict->bucket_count = 0;
    dict->size = 0;
}

size_t bucket_of(const CliCommandDict* dict, const RovaString* name) {
    return rova_string_hash(name) % dict->bucket_count;
}

// Appends at the end of its chain, so a chain keeps insertion order.
void link_entry(CliCommandDict* dict, CliCommandDictEntry* entry) {
    entry->next = nullptr;
    CliCommandDictEntry** link = &dict->buckets[bucket_of(dict, entry->name)];
    while(*link)
        link = &(*link)->next;
    *link = entry;
}

// Doubles the table and moves the entries themselves, so pointers to them stay valid while their
// bucket numbers may change. With 16 buckets, hashes 3 and 19 share bucket 3; with 32 they part
// into 3 and 19. A new chain draws from a single old one, so insertion order survives.
void dict_grow(CliCommandDict* dict) {
    CliCommandDict bigger;
    dict_init(&bigger, dict->bucket_count * 2);
    for(size_t i = 0; i < dict->bucket_count; i++) {
        CliCommandDictEntry* entry = dict->buckets[i];
        while(entry) {
            // Saved first because link_entry clears the entry's next pointer.
            CliCommandDictEntry* next = entry->next;
            link_entry(&bigger, entry);
            entry = next;
        }
    }
    bigger.size = dict->size;
    // Only the old table is freed; its entries now hang from the new one, which the assignment
    // below hands over.
    rova_free(dict->buckets);
    *dict = bigger;
}

// Returns the link that leads to the entry, or the null link at the chain's end when the name is
// missing. It is never null itself, so callers test what it points to.
CliCommandDictEntry** dict_find(CliCommandDict* dict, const RovaString* name) {
    CliCommandDictEntry** link = &dict->buckets[bucket_of(dict, name)];
    while(*link && !rova_string_equal((*link)->name, name))
        link = &(*link)->next;
    return link;
}

void dict_set(CliCommandDict* dict, const RovaString* name, const CliRegistryCommand* command) {
    CliCommandDictEntry** link = dict_find(dict, name);
    // Replacing keeps the entry, its name and its place in the chain, and never grows the table.
    if(*link) {
        (*link)->command = *command;
        return;
    }
    // With 16 buckets the 33rd name triggers growth. The link found above is stale after that, so
    // link_entry searches for its place again.
    if(dict->size + 1 > dict->bucket_count * kMaxLoad) dict_grow(dict);
    auto* entry = static_cast<CliCommandDictEntry*>(rova_malloc(sizeof(CliCommandDictEntry)));
    entry->name = rova_string_alloc_set(name);
    entry->command = *command;
    link_entry(dict, entry);
    dict->size++;
}

// Walks links instead of entries, so the head of a chain is removed like any other. After a
// removal the link already leads to the following entry and must not advance.
void dict_erase_if(CliCommandDict* dict, bool (*predicate)(const CliCommandDictEntry*, const void*), const void* arg) {
    for(size_t i = 0; i < dict->bucket_count; i++) {
        CliCommandDictEntry** link = &dict->buckets[i];
        while(*link) {
            CliCommandDictEntry* entry = *link;
            if(predicate(entry, arg)) {
                *link = entry->next;
                rova_string_free(entry->name);
                rova_free(entry);
                dict->size--;
            } else {
                link = &entry->next;
            }
        }
    }
}

bool entry_has_name(const CliCommandDictEntry* entry, const void* name) {
    return rova_string_equal(entry->name, static_cast<const RovaString*>(name));
}

bool entry_is_external(const CliCommandDictEntry* entry, const void*) {
    return (entry->command.flags & CliCommandFlagExternal) != 0;
}

} // namespace

extern "C" {

CliRegistry* cli_registry_alloc(void) {
    auto* registry = static_cast<CliRegistry*>(rova_malloc(sizeof(CliRegistry)));
    dict_init(&registry->commands, kInitialBuckets);
    registry->mutex = rova_mutex_alloc(RovaMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    rova_check(registry);
    // Waits for an operation in another thread to finish before the map is torn down.
    rova_check(rova_mutex_acquire(registry->mutex, RovaWaitForever) == RovaStatusOk);
    rova_mutex_free(registry->mutex);
    dict_clear(&registry->commands);
    rova_free(registry);
}

void cli_registry_add_command(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_BUILTIN_COMMAND_STACK_SIZE);
}

void cli_registry_add_command_ex(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context,
    size_t stack_size) {
    rova_check(registry);
    rova_check(name);
    rova_check(callback);
    // Either flag alone passes; only both together fail the check.
    rova_check(
        (flags & (CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread)) !=
            (CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread),
        "A shell-thread command always uses the shell's stdio");
    rova_check(strchr(name, ' ') == nullptr, "Command names have no spaces");

    RovaString* key = rova_string_alloc_set_str(name);
    const CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
    };
    // The map copies what it keeps, so the key and the command here can be temporary.
    cli_registry_set_entry(registry, key, &command);
    rova_string_free(key);
}

void cli_registry_set_entry(CliRegistry* registry, const RovaString* name, const CliRegistryCommand* command) {
    rova_check(registry);
    RegistryLock lock(registry);
    dict_set(&registry->commands, name, command);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    rova_check(registry);
    rova_check(name);
    RovaString* key = rova_string_alloc_set_str(name);
    // Brings the name into the form of a stored one, which has no spaces: " my cmd" deletes
    // my_cmd. An unknown name changes nothing.
    rova_string_trim(key, " \n\r\t");
    rova_string_replace_all_str(key, " ", "_");
    {
        RegistryLock lock(registry);
        dict_erase_if(&registry->commands, entry_has_name, key);
    }
    rova_string_free(key);
}

bool cli_registry_get_command(CliRegistry* registry, const RovaString* name, CliRegistryCommand* result) {
    rova_check(registry);
    rova_check(name);
    rova_check(result);
    RegistryLock lock(registry);
    CliCommandDictEntry* entry = *dict_find(&registry->commands, name);
    // Copied under the lock, so the result stays usable after the entry is replaced or deleted. It
    // is left untouched when the name is missing.
    if(entry) *result = entry->command;
    return entry != nullptr;
}

// May be taken again by the thread that holds it, for example to look up a command during a walk.
// Each call needs its own unlock.
void cli_registry_lock(CliRegistry* registry) {
    rova_check(registry);
    rova_check(rova_mutex_acquire(registry->mutex, RovaWaitForever) == RovaStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    rova_check(registry);
    rova_check(rova_mutex_release(registry->mutex) == RovaStatusOk);
}

// Takes no lock, so the caller must hold it for as long as the map is read.
CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    rova_check(registry);
    return &registry->commands;
}

size_t cli_command_dict_size(const CliCommandDict* dict) {
    rova_check(dict);
    return dict->size;
}

// A null entry with bucket 0 means that the walk has not started.
void cli_command_dict_it_init(const CliCommandDict* dict, CliCommandDictIterator* it) {
    rova_check(dict);
    rova_check(it);
    it->dict = dict;
    it->bucket = 0;
    it->entry = nullptr;
}

// Goes through the buckets in order and along each chain. The iterator keeps a bucket number and
// an entry pointer, so adding or deleting commands during a walk can make it skip, repeat or
// follow a freed entry.
bool cli_command_dict_it_next(CliCommandDictIterator* it, const RovaString** name, const CliRegistryCommand** command) {
    rova_check(it && it->dict);
    const CliCommandDict* dict = it->dict;
    const auto* entry = static_cast<const CliCommandDictEntry*>(it->entry);
    if(entry) {
        entry = entry->next;
        if(!entry) it->bucket++;
    }
    // Skips empty buckets. At the end the bucket number equals the bucket count, so further calls
    // keep returning false.
    while(!entry && it->bucket < dict->bucket_count) {
        entry = dict->buckets[it->bucket];
        if(!entry) it->bucket++;
    }
    it->entry = entry;
    if(!entry) return false;
    // Both results point into the map itself and last only as long as the entry does.
    if(name) *name = entry->name;
    if(command) *command = &entry->command;
    return true;
}

void cli_registry_remove_external_commands(CliRegistry* registry) {
    rova_check(registry);
    RegistryLock lock(registry);
    dict_erase_if(&registry->commands, entry_is_external, nullptr);
}

} // extern "C"
