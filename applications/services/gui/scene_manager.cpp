/*
 * Runs an application's scenes as a stack of ids, the last being the current scene, and calls the
 * enter, exit and event handlers from a table supplied by the application. Moving between scenes
 * changes the stack, exits the old scene and enters the new one. Custom, back and tick events go
 * to the current scene only, and an unconsumed back event pops it. A separate array holds one
 * state value per scene id, which survives leaving the scene. The manager does no locking of its
 * own.
 */
#include "applications/services/gui/scene_manager.h"

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

struct SceneManager {
    uint32_t* stack;
    size_t count;
    size_t capacity;
    // Borrowed, not copied: the table and its handler arrays must outlive the manager.
    const SceneManagerHandlers* handlers;
    void* context;
    uint32_t* states; // one AppScene state per scene id
};

namespace {

constexpr size_t kMinStackCapacity = 4;

// Scene ids index both the handler tables and the states array, so public functions that take an
// id check it here before using it.
void check_id(const SceneManager* manager, uint32_t scene_id) {
    rova_check(scene_id < manager->handlers->scene_num, "Scene id out of range");
}

void enter(SceneManager* manager, uint32_t scene_id) {
    manager->handlers->on_enter_handlers[scene_id](manager->context);
}

void exit_scene(SceneManager* manager, uint32_t scene_id) {
    manager->handlers->on_exit_handlers[scene_id](manager->context);
}

// Needs a non-empty stack, which callers test first. The id is read before the handler runs and
// the stack is not touched afterwards, so a handler may switch scenes from inside the call.
bool offer(SceneManager* manager, SceneManagerEventType type, uint32_t event) {
    const uint32_t current = manager->stack[manager->count - 1];
    return manager->handlers->on_event_handlers[current](manager->context, {type, event});
}

void push(SceneManager* manager, uint32_t scene_id) {
    if(manager->count == manager->capacity) {
        // Capacity goes 0, 4, 8, 16 and so on; it never shrinks while the manager lives.
        const size_t capacity = manager->capacity ? manager->capacity * 2 : kMinStackCapacity;
        manager->stack = static_cast<uint32_t*>(rova_realloc(manager->stack, capacity * sizeof(uint32_t)));
        manager->capacity = capacity;
    }
    manager->stack[manager->count++] = scene_id;
}

// Position of the scene below the current one, searched from the top; count when absent.
size_t find_below(const SceneManager* manager, uint32_t scene_id) {
    // Starts one below the top, so the current scene does not match itself. With stack 0, 3, 5, 3
    // a search for 3 returns position 1. With no scene or just one the loop is skipped and count
    // is returned.
    for(size_t i = manager->count > 1 ? manager->count - 1 : 0; i > 0; i--) {
        if(manager->stack[i - 1] == scene_id) return i - 1;
    }
    return manager->count;
}

// The stack becomes its first `keep` scenes plus `scene_id` (when not already last).
void switch_back_to(SceneManager* manager, size_t keep, uint32_t scene_id, bool push_it) {
    // Read before the stack is cut, as the push may overwrite or move that slot. The stack has its
    // final shape before either handler runs, so the exit handler already sees the target as the
    // current scene.
    const uint32_t was = manager->stack[manager->count - 1];
    manager->count = keep;
    if(push_it) push(manager, scene_id);
    exit_scene(manager, was);
    enter(manager, scene_id);
}

} // namespace

extern "C" {

SceneManager* scene_manager_alloc(const SceneManagerHandlers* app_scene_handlers, void* context) {
    rova_check(app_scene_handlers);
    SceneManager* manager = static_cast<SceneManager*>(rova_calloc(1, sizeof(SceneManager)));
    manager->handlers = app_scene_handlers;
    manager->context = context;
    // The extra entry keeps the request non-zero when scene_num is 0. All states start at 0.
    manager->states = static_cast<uint32_t*>(rova_calloc(app_scene_handlers->scene_num + 1, sizeof(uint32_t)));
    return manager;
}

// Frees memory only and runs no exit handler; call scene_manager_stop first if the current scene
// has to clean up.
void scene_manager_free(SceneManager* manager) {
    rova_check(manager);
    rova_free(manager->stack);
    rova_free(manager->states);
    rova_free(manager);
}

void scene_manager_set_scene_state(SceneManager* manager, uint32_t scene_id, uint32_t state) {
    rova_check(manager);
    check_id(manager, scene_id);
    manager->states[scene_id] = state;
}

uint32_t scene_manager_get_scene_state(const SceneManager* manager, uint32_t scene_id) {
    rova_check(manager);
    check_id(manager, scene_id);
    return manager->states[scene_id];
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event) {
    rova_check(manager);
    if(manager->count == 0) return false;
    return offer(manager, SceneManagerEventTypeCustom, custom_event);
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    rova_check(manager);
    // The scene gets the first say; only when it returns false is it popped. False from this
    // function means that no scene is left to show.
    if(manager->count > 0 && offer(manager, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(manager);
}

void scene_manager_handle_tick_event(SceneManager* manager) {
    rova_check(manager);
    if(manager->count > 0) offer(manager, SceneManagerEventTypeTick, 0);
}

void scene_manager_next_scene(SceneManager* manager, uint32_t next_scene_id) {
    rova_check(manager);
    check_id(manager, next_scene_id);
    // The exit handler runs before the push, so it still sees its own scene as the current one.
    if(manager->count > 0) exit_scene(manager, manager->stack[manager->count - 1]);
    push(manager, next_scene_id);
    enter(manager, next_scene_id);
}

bool scene_manager_previous_scene(SceneManager* manager) {
    rova_check(manager);
    if(manager->count == 0) return false;
    // Popped before its exit handler runs. For the last scene the stack is then already empty, so
    // that handler must not ask for the current scene.
    const uint32_t popped = manager->stack[--manager->count];
    exit_scene(manager, popped);
    // The last scene has been exited by now although the result is false, and a later
    // scene_manager_stop finds nothing left to exit.
    if(manager->count == 0) return false;
    enter(manager, manager->stack[manager->count - 1]);
    return true;
}

bool scene_manager_has_previous_scene(const SceneManager* manager, uint32_t scene_id) {
    rova_check(manager);
    check_id(manager, scene_id);
    return find_below(manager, scene_id) < manager->count;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    rova_check(manager);
    check_id(manager, scene_id);
    const size_t at = find_below(manager, scene_id);
    if(at >= manager->count) return false;
    // Keeping at + 1 entries leaves the target on top without pushing it: stack 0, 3, 5, 7 with
    // target 3 becomes 0, 3. Scene 7 is exited and 3 entered; 5 gets no call, having been exited
    // when 7 was opened over it.
    switch_back_to(manager, at + 1, scene_id, false);
    return true;
}

bool scene_manager_search_and_switch_to_previous_scene_one_of(SceneManager* manager, const uint32_t* scene_ids,
                                                              size_t scene_ids_size) {
    rova_check(manager);
    rova_check(scene_ids || scene_ids_size == 0);
    // Array order decides, not closeness to the top: with stack 1, 2, 3 and ids 1, 2 it goes back
    // to 1. An empty array returns false.
    for(size_t i = 0; i < scene_ids_size; i++) {
        if(scene_manager_has_previous_scene(manager, scene_ids[i])) {
            return scene_manager_search_and_switch_to_previous_scene(manager, scene_ids[i]);
        }
    }
    return false;
}

bool scene_manager_search_and_switch_to_another_scene(SceneManager* manager, uint32_t scene_id) {
    rova_check(manager);
    check_id(manager, scene_id);
    if(manager->count == 0) return false;
    // Keeps the bottom scene and puts the target on it: 0, 3, 5 with target 7 becomes 0, 7. The
    // target need not have been on the stack.
    switch_back_to(manager, 1, scene_id, true);
    return true;
}

uint32_t scene_manager_get_current_scene(const SceneManager* manager) {
    rova_check(manager);
    rova_check(manager->count > 0, "No current scene");
    return manager->stack[manager->count - 1];
}

// Exits the current scene but leaves it on the stack, so a second call would run its exit handler
// again.
void scene_manager_stop(SceneManager* manager) {
    rova_check(manager);
    if(manager->count > 0) exit_scene(manager, manager->stack[manager->count - 1]);
}

} // extern "C"
