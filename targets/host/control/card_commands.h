#pragma once

/* "card insert", "card remove", "card info". */
void host_control_register_card_commands();
