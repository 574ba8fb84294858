// The screen's commands on the control channel.
#pragma once

namespace host_screen {

// key, frame, wait-frame, screenshot and expect-frame; before the channel starts.
void register_control_commands();

} // namespace host_screen
