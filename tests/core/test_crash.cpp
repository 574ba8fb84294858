/*
 * Makes the firmware code crash or halt in death-test children and checks, from the parent, the
 * exit code, the report on standard error and the fault text the next boot would read. A child
 * boots the kernel through boot_child and fails in a named thread, the test thread or an
 * interrupt; one case fails before the boot. Parent and child meet in one state folder, whose path
 * travels in an environment variable, so the folder has to exist before the first child starts.
 * stored_fault then reads what the child left there. The last two tests need no child and check
 * image addresses and restart arguments.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hal/rova_hal_debug.h"
#include "hal/rova_hal_rtc.h"
#include "rova/core/check.h"
#include "rova/core/kernel.h"
#include "rova/core/log.h"
#include "targets/host/hal/board.h"
#include "targets/host/hal/fault.h"
#include "targets/host/hal/power_host.h"
#include "targets/host/hal/rtc_host.h"
#include "targets/host/hal/serial_log.h"
#include "tests/support/kernel_fixture.h"

// glibc's assert() ends in this function. Declaring it here lets a test call it with a chosen
// text, whether or not NDEBUG is set.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept
    __attribute__((noreturn));

// The constructor needs call_hook, while the body of call_hook needs the complete type, hence the
// declarations ahead of both.
struct PureBase;
void call_hook(PureBase* base);

/* External linkage on purpose: inside an anonymous namespace the compiler knows
 * every override and calls PureDerived::hook directly.
 * While the base constructor runs, the object's vtable is the base's: hook() is pure. */
struct PureBase {
    PureBase() {
        // Reading the pointer back through a volatile keeps the compiler from working out the
        // object's type and settling the call itself.
        PureBase* volatile self = this;
        call_hook(self);
    }
    virtual ~PureBase() = default;
    virtual void hook() = 0;
};

// Kept out of line so that the call really goes through the vtable in place during construction.
__attribute__((noinline)) void call_hook(PureBase* base) {
    base->hook();
}

// The override makes the type concrete. The crash comes from the base constructor, before this
// hook could be reached.
struct PureDerived : PureBase {
    void hook() override {
    }
};

namespace {

// The volatile array costs at least 512 bytes of stack per call, and the addition after the call
// prevents a tail call. A thousand million levels would need about 512 GB, so the stack ends long
// before the limit does.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if(depth < 1000000000) return recurse(depth + 1) + frame[0];
    return frame[0];
}

constexpr const char* kStateEnv = "NIMBAL_TEST_CRASH_STATE";
/* Crashes do not depend on time; real time keeps the virtual clock's
 * every-task-blocked watchdog out of the child's way. */
const KernelTestOptions kRealTime = {.virtual_time = false};

/* The crash report up to the heap lines: marker, context, message, 12 registers and lr. */
std::string report_regex(const std::string& marker, const std::string& context, const std::string& message) {
    // The three arguments go into the pattern unescaped. A caller can therefore pass an expression
    // such as the ISR name pattern, but must escape special characters in a literal message.
    std::string re = "\033\\[0;31m\\[" + marker + "\\]\\[" + context + "\\] " + message;
    // Registers r0 to r11, in that order, each on a line of its own.
    for(int i = 0; i < 12; i++) re += "\r\n\tr" + std::to_string(i) + " : [0-9a-f]+";
    re += "\r\n\tlr : [0-9a-f]+";
    return re;
}

// Appended straight after report_regex, this also proves that no stack watermark line stands
// between the registers and the heap.
const std::string kHeapLines = "\r\n\t     heap total: [0-9]+\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+"
                               "\r\n\tcore2: not faulted\r\nRebooting system.\r\n";

/* Death-test children re-run the test from the start: the state folder comes
 * through the environment so that parent and child share the RTC files. */
class CrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // In this style the child executes the test binary anew, so this function runs there too
        // and finds the variable already set.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if(!getenv(kStateEnv)) {
            char pattern[] = "/tmp/nimbal-crash-XXXXXX";
            // mkdtemp replaces the X characters in place, so the array holds the real folder name
            // afterwards.
            ASSERT_NE(mkdtemp(pattern), nullptr);
            setenv(kStateEnv, pattern, 1);
            owns_state_ = true;
        }
    }

    static void TearDownTestSuite() {
        // A process that inherited the folder must leave it alone, as the parent still has to read
        // it.
        if(!owns_state_) return;
        std::error_code ignored;
        std::filesystem::remove_all(getenv(kStateEnv), ignored);
        // With the variable gone, a repeated run in this process makes a new folder and does not
        // reuse the deleted one.
        unsetenv(kStateEnv);
        owns_state_ = false;
    }

    static inline bool owns_state_ = false;

    void SetUp() override {
        use_shared_state();
        // Removes the text of an earlier test, so that a match afterwards can come only from this
        // one.
        rova_hal_rtc_set_fault_text(nullptr);
    }

    /* Booting picks a fresh state folder; crash records must land in the shared one. */
    static void use_shared_state() {
        HostBoardConfig* config = host_board_config();
        snprintf(config->state_dir, sizeof(config->state_dir), "%s", getenv(kStateEnv));
        // A reset has to end the process, because the tests recognise it by its exit code.
        config->reset_action = HostResetExit;
        config->argc = 0;
        config->argv = nullptr;
        host_rtc_forget();
    }

    /* What the next boot finds. */
    static std::string stored_fault() {
        // The child wrote the record from another process, so what this process holds from before
        // must be dropped first.
        host_rtc_forget();
        const char* text = rova_hal_rtc_get_fault_text();
        // The marker lets a test tell the absence of a fault from a text.
        return text ? text : "<none>";
    }

    /* Boots in the death-test child, where the crash happens. */
    static void boot_child(const char* inject_fault = "") {
        // The order matters: the handlers are in place before the kernel starts, and the shared
        // folder and the fault setting are written after the boot, which sets up its own folder.
        host_fault_install();
        kernel_test_boot(kRealTime);
        use_shared_state();
        HostBoardConfig* config = host_board_config();
        snprintf(config->inject_fault, sizeof(config->inject_fault), "%s", inject_fault);
    }

    /* Runs `body` in a new firmware thread of that name and waits for it. */
    static void run_in_thread(const char* name, RovaThreadCallback body) {
        // The thread's name is the context that the report shows in its second brackets. In the
        // crashing tests the join does not return, since the process ends first.
        kernel_test_run([&] {
            RovaThread* thread = rova_thread_alloc_ex(name, 2048, body, nullptr);
            rova_thread_start(thread);
            rova_thread_join(thread);
            rova_thread_free(thread);
        });
    }
};

TEST_F(CrashTest, FailedCheckInServiceThread) {
    EXPECT_EXIT(
        {
            boot_child();
            run_in_thread("GuiSrv", [](void*) -> int32_t {
                // Shortly after the boot the tick is nowhere near this value, so the check fails,
                // yet the compiler cannot know that in advance.
                rova_check(rova_get_tick() == 0xFFFFFFFFU);
                return 0;
            });
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE),
        report_regex("CRASH", "GuiSrv", "rova_check failed") + "\r\n\tstack watermark: [0-9]+" + kHeapLines +
            "\033\\[0m\r\n");
    EXPECT_EQ(stored_fault(), "rova_check failed");
}

TEST_F(CrashTest, MessageCodesAndTexts) {
    struct Case {
        const char* name;
        void (*crash)();
        const char* text;
    };
    // Each text is expected twice, in the child's report and in the stored record. The last case
    // reaches its crash through a check inside an ordinary API call.
    const Case cases[] = {
        {"none", [] { rova_crash(); }, "Fatal Error"},
        {"assert code", [] { __rova_crash_implementation(ROVA_CHECK_MESSAGE_ASSERT); }, "rova_assert failed"},
        {"check with message", [] { rova_check(rova_get_tick() == 0xFFFFFFFFU, "Custom check text"); },
         "Custom check text"},
        {"crash with message", [] { rova_crash("Custom crash text"); }, "Custom crash text"},
        {"level out of range", [] { rova_log_set_level(static_cast<RovaLogLevel>(7)); }, "rova_check failed"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                boot_child();
                kernel_test_run(c.crash);
            },
            ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "Test", c.text));
        EXPECT_EQ(stored_fault(), c.text);
    }
}

TEST_F(CrashTest, MessageOutsideImageIsNotStored) {
    EXPECT_EXIT(
        {
            boot_child();
            kernel_test_run([] {
                // The text is copied to the heap, so its address lies outside the program image.
                // The report still prints it, but the record gets a fixed text, as a heap pointer
                // would mean nothing after a reset.
                static char* heap_text = strdup("Heap message 77");
                rova_crash(heap_text);
            });
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "Test", "Heap message 77"));
    EXPECT_EQ(stored_fault(), "Check serial logs");
}

TEST_F(CrashTest, ProcessorFaultsInThread) {
    struct Case {
        const char* name;
        RovaThreadCallback body;
        const char* text;
    };
    const Case cases[] = {
        {"null", [](void*) -> int32_t {
             /* A field of a null structure (sanitizers stop an exact null earlier). */
             volatile uintptr_t address = 0;
             // The volatile address hides the null from the compiler, which could otherwise drop
             // or replace the read. The access goes to address 8.
             return *reinterpret_cast<volatile int*>(address + 8);
         },
         "NULL pointer dereference"},
        {"protected page", [](void*) -> int32_t {
             // A page without access rights faults at a non-null address, which separates this
             // case from the null one.
             void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return *static_cast<volatile int*>(page);
         },
         "MPU fault, possibly stack overflow"},
        /* Only reported when the handler runs on the thread's alternate stack. */
        {"stack overflow", [](void*) -> int32_t { return recurse(0); }, "MPU fault, possibly stack overflow"},
        {"abort", [](void*) -> int32_t { abort(); }, "AbortHandler"},
        {"sigfpe", [](void*) -> int32_t {
             // The signal is raised directly, so the case does not depend on how the processor
             // treats a division by zero.
             raise(SIGFPE);
             return 0;
         },
         "FpuFault"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                boot_child();
                run_in_thread("GuiSrv", c.body);
            },
            ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "GuiSrv", c.text));
        EXPECT_EQ(stored_fault(), c.text);
    }
}

TEST_F(CrashTest, LibraryFailures) {
    EXPECT_EXIT(
        {
            boot_child();
            kernel_test_run([] { PureDerived derived; });
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "Test", "Pure virtual function call"));
    EXPECT_EQ(stored_fault(), "Pure virtual function call");

    EXPECT_EXIT(
        {
            boot_child();
            kernel_test_run([] { __assert_fail("count < limit", __FILE__, __LINE__, __func__); });
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "Test", "count < limit"));
    EXPECT_EQ(stored_fault(), "count < limit");
}

// Both reports are matched with the heap lines directly after the registers, so a stack watermark
// line would fail either case.
TEST_F(CrashTest, ContextOutsideThreads) {
    /* Before the scheduler: no stack watermark line. */
    EXPECT_EXIT(
        {
            host_fault_install();
            host_serial_log_to_stderr();
            rova_crash("Early failure");
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "main", "Early failure") + kHeapLines);

    EXPECT_EXIT(
        {
            boot_child();
            kernel_test_isr([] { rova_crash("In interrupt"); });
        },
        ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE),
        report_regex("CRASH", "ISR [A-Za-z0-9_]+", "In interrupt") + kHeapLines);
}

TEST_F(CrashTest, Halt) {
    // The exit code differs from that of a crash, and the pattern has no registers or heap lines
    // between the message and the farewell.
    EXPECT_EXIT(
        {
            boot_child();
            kernel_test_run([] { rova_halt(); });
        },
        ::testing::ExitedWithCode(HOST_HALT_EXIT_CODE),
        "\033\\[0;31m\\[HALT\\]\\[Test\\] System halt requested.\r\nSystem halted. Bye-bye!\r\n\033\\[0m\r\n");
    EXPECT_EXIT(
        {
            boot_child();
            kernel_test_run([] { rova_halt("Power off"); });
        },
        ::testing::ExitedWithCode(HOST_HALT_EXIT_CODE), "\\[HALT\\]\\[Test\\] Power off\r\nSystem halted. Bye-bye!");
    /* A halt is no fault: nothing to show after the next boot. */
    EXPECT_EQ(stored_fault(), "<none>");
}

TEST_F(CrashTest, InjectedServiceFaults) {
    struct Case {
        const char* setting;
        const char* text;
    };
    const Case cases[] = {
        {"GuiSrv:check", "rova_check failed"},
        {"GuiSrv:segv", "NULL pointer dereference"},
        {"GuiSrv:abort", "AbortHandler"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EXIT(
            {
                boot_child(c.setting);
                run_in_thread("GuiSrv", [](void*) -> int32_t {
                    // The hook compares its argument with the configured service and crashes in
                    // the calling thread, which is why that thread carries the service's name.
                    rova_hal_debug_service_hook("GuiSrv");
                    return 0;
                });
            },
            ::testing::ExitedWithCode(HOST_RESET_EXIT_CODE), report_regex("CRASH", "GuiSrv", c.text));
    }

    /* Other services and unknown kinds run on. */
    boot_child("GuiSrv:check");
    // These calls run in the test process itself, so merely getting past them is the proof. The
    // longer and the shorter name show that the whole name has to match.
    kernel_test_run([] {
        rova_hal_debug_service_hook("StorageSrv");
        rova_hal_debug_service_hook("GuiSrvX");
        rova_hal_debug_service_hook("Gui");
    });
    boot_child("GuiSrv:melt");
    kernel_test_run([] { rova_hal_debug_service_hook("GuiSrv"); });
    // This process goes on to other tests, which must not find the setting still there.
    host_board_config()->inject_fault[0] = '\0';
}

TEST(CrashImage, ConstantsOfTheImage) {
    // Literals and static constants are part of the loaded program; the heap copy, the stack array
    // and null are not.
    static const char kConstant[] = "constant text";
    std::string heap_text = "heap text";
    char stack_text[] = "stack text";
    EXPECT_TRUE(rova_hal_debug_is_image_address("literal"));
    EXPECT_TRUE(rova_hal_debug_is_image_address(kConstant));
    EXPECT_FALSE(rova_hal_debug_is_image_address(heap_text.c_str()));
    EXPECT_FALSE(rova_hal_debug_is_image_address(stack_text));
    EXPECT_FALSE(rova_hal_debug_is_image_address(nullptr));
}

TEST(HostReset, RestartArgumentsDropOneShotFlags) {
    struct Case {
        std::vector<const char*> in;
        std::vector<std::string> out;
    };
    // Both spellings are covered: a flag with a separate value loses two arguments, a flag with an
    // equals sign loses one. A flag at the end without a value is dropped alone, and a longer name
    // that merely begins like a flag stays.
    const Case cases[] = {
        {{"sim", "--headless"}, {"sim", "--headless"}},
        {{"sim", "--boot-hold", "left", "--headless"}, {"sim", "--headless"}},
        {{"sim", "--inject-fault", "GuiSrv:check"}, {"sim"}},
        {{"sim", "--inject-fault=GuiSrv:segv", "--boot-hold=up", "--sd", "x"}, {"sim", "--sd", "x"}},
        {{"sim", "--boot-hold"}, {"sim"}},
        {{"sim", "--boot-holder", "x"}, {"sim", "--boot-holder", "x"}},
    };
    for(const Case& c : cases) {
        std::vector<char*> argv;
        for(const char* arg : c.in) argv.push_back(const_cast<char*>(arg));
        // Eight slots hold the longest case, five arguments, together with the closing null.
        char* out[8];
        size_t count = host_power_reset_arguments((int)argv.size(), argv.data(), out, ROVA_COUNT_OF(out));
        std::vector<std::string> got(out, out + count);
        EXPECT_EQ(got, c.out);
        // The list must end in a null that the count leaves out, as the exec functions require.
        EXPECT_EQ(out[count], nullptr);
    }
}

} // namespace
