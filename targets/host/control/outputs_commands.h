#pragma once

// "outputs" and "outputs-log [SINCE]"; called once by the built-in table.
void host_control_register_outputs_commands();
