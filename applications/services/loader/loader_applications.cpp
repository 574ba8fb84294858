// The "Apps" browser of packages on the card. It needs the dialogs service's
// file browser; until that exists it closes at once and says so.
#include "applications/services/loader/loader_i.h"
#include "rova/core/log.h"
#include "rova/core/memmgr.h"

struct LoaderApplications {
    Loader* loader;
    RovaThread* thread;
};

namespace {

int32_t applications_thread(void* context) {
    LoaderApplications* applications = static_cast<LoaderApplications*>(context);
    ROVA_LOG_W("Loader", "The package browser needs the dialogs service");
    loader_post(applications->loader, LoaderMessageTypeApplicationsClosed);
    return 0;
}

} // namespace

LoaderApplications* loader_applications_alloc(Loader* loader) {
    LoaderApplications* applications = static_cast<LoaderApplications*>(rova_calloc(1, sizeof(LoaderApplications)));
    applications->loader = loader;
    applications->thread = rova_thread_alloc_ex("LoaderApplications", 768, applications_thread, applications);
    rova_thread_start(applications->thread);
    return applications;
}

void loader_applications_free(LoaderApplications* applications) {
    rova_thread_join(applications->thread);
    rova_thread_free(applications->thread);
    rova_free(applications);
}
