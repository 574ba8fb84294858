#pragma once

// "power ..." settings of the simulated battery; called once by the built-in table.
void host_control_register_power_commands();
