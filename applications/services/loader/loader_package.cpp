#include "applications/services/loader/loader_package.h"

#include "rova/core/check.h"

// This build has no package loader yet: a package is a clear failure.
LoaderPackageResult loader_package_start(Storage* storage, const char* path, const char* args, NimbalApplication** nap,
                                         RovaString* text) {
    (void)storage;
    (void)args;
    *nap = nullptr;
    rova_string_printf(text, "Preload failed, %s: %s", path, "packages need the package loader, which this build does not have");
    return {LoaderStatusErrorInternal, LoaderStatusErrorUnknown, nullptr};
}

void loader_package_free(NimbalApplication* nap) {
    rova_check(nap == nullptr);
}
