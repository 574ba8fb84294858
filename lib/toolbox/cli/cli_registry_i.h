/* Registry internals shared by the registry and its external-command scan. */
#pragma once

#include "lib/toolbox/cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Under the registry mutex: sets `name` to a copy of `command`, replacing an
 * entry of that name. No checks: external entries have no callback. */
void cli_registry_set_entry(CliRegistry* registry, const RovaString* name, const CliRegistryCommand* command);

#ifdef __cplusplus
}
#endif
