/* Near calls, a tail call, firmware data and pointers between sections. */
extern int fw_counter;
extern void fw_notify(int value);
extern int fw_near(int value);

static const char message[] = "package";
int table[4] = {1, 2, 3, 4};
const char* message_ptr = message;
int (*const handlers[])(int) = {fw_near};
static int scratch[8];

int entry(int x) {
    fw_notify(x);
    fw_counter += table[x & 3];
    scratch[x & 7] = x;
    return handlers[0](x) + message[x & 3];
}

int tail(int x) {
    fw_notify(x + 1);
    return fw_near(x + 1);
}
