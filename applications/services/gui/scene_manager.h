/**
 * Scene manager: a stack of scene ids with per-scene enter, event and exit
 * handlers; the application's navigation history. A scene id at or above
 * scene_num is a failed check.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*AppSceneOnEnterCallback)(void* context);
/* true when consumed. */
typedef bool (*AppSceneOnEventCallback)(void* context, SceneManagerEvent event);
typedef void (*AppSceneOnExitCallback)(void* context);

typedef struct {
    const AppSceneOnEnterCallback* on_enter_handlers;
    const AppSceneOnEventCallback* on_event_handlers;
    const AppSceneOnExitCallback* on_exit_handlers;
    uint32_t scene_num;
} SceneManagerHandlers;

typedef struct SceneManager SceneManager;

/* Empty stack, every scene state 0; the handlers table is borrowed. */
SceneManager* scene_manager_alloc(const SceneManagerHandlers* app_scene_handlers, void* context);
void scene_manager_free(SceneManager* scene_manager);

void scene_manager_set_scene_state(SceneManager* scene_manager, uint32_t scene_id, uint32_t state);
uint32_t scene_manager_get_scene_state(const SceneManager* scene_manager, uint32_t scene_id);

/* The current scene's answer; false with an empty stack. */
bool scene_manager_handle_custom_event(SceneManager* scene_manager, uint32_t custom_event);
/* The current scene's answer, else the previous scene; false means "leave". */
bool scene_manager_handle_back_event(SceneManager* scene_manager);
void scene_manager_handle_tick_event(SceneManager* scene_manager);

/* Pushes the scene (it may already be on the stack). */
void scene_manager_next_scene(SceneManager* scene_manager, uint32_t next_scene_id);
/* Pops; false when the stack became (or was) empty. */
bool scene_manager_previous_scene(SceneManager* scene_manager);
/* True when the scene lies below the current one. */
bool scene_manager_has_previous_scene(const SceneManager* scene_manager, uint32_t scene_id);
/* Cuts the stack back to the scene below the current one; false, changing nothing, when absent. */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* scene_manager, uint32_t scene_id);
bool scene_manager_search_and_switch_to_previous_scene_one_of(SceneManager* scene_manager, const uint32_t* scene_ids,
                                                              size_t scene_ids_size);
/* Keeps only the bottom scene and pushes this one; false with an empty stack. */
bool scene_manager_search_and_switch_to_another_scene(SceneManager* scene_manager, uint32_t scene_id);
/* The stack must not be empty. */
uint32_t scene_manager_get_current_scene(const SceneManager* scene_manager);
/* Exits the current scene; the stack stays as it is. */
void scene_manager_stop(SceneManager* scene_manager);

#ifdef __cplusplus
}
#endif
