/**
 * Package starts for the loader thread: preload, map and thread of a ".nap"
 * file, with the statuses and texts the loader reports.
 */
#pragma once

#include "applications/services/loader/loader.h"
#include "rova/core/thread.h"

typedef struct Storage Storage;
typedef struct NimbalApplication NimbalApplication;

typedef struct {
    LoaderStatus status;
    LoaderStatusError error;
    RovaThread* thread; /* not started; owned by *nap */
} LoaderPackageResult;

/* On success *nap holds the package and the result its thread (appid set);
 * on failure everything is freed, *nap is null and `text` says why. */
LoaderPackageResult loader_package_start(Storage* storage, const char* path, const char* args, NimbalApplication** nap,
                                         RovaString* text);

/* Frees the package and its thread (joined). */
void loader_package_free(NimbalApplication* nap);
