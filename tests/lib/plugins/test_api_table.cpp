// The name hash, the hash-table and composite resolvers, and the generated
// firmware API table.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "hal/rova_hal_info.h"
#include "hal/rova_hal_resources.h"
#include "lib/nimbal_application/api_hashtable/api_hashtable.h"
#include "lib/nimbal_application/api_hashtable/composite_resolver.h"
#include "lib/nimbal_application/api_table/firmware_api.h"
#include "rova/core/memmgr.h"
#include "rova/core/string.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Casts a data pointer to the integer type the tables store. An argument of any object pointer
// type converts to const void* on its own, which a function pointer does not.
ElfApiAddress address_of(const void* object) {
    return reinterpret_cast<ElfApiAddress>(object);
}

// Counterpart of address_of for functions. F is deduced as the whole function type, so one
// template takes every signature, but an overloaded name has to be narrowed to one signature by
// the caller.
template <typename F>
ElfApiAddress function_address(F* function) {
    return reinterpret_cast<ElfApiAddress>(function);
}

// Looks a name up the way an interface's user does: hash it, then go through the interface's own
// callback. The same helper therefore serves both the composite and the firmware table.
bool resolve(const ElfApiInterface* api, const char* name, ElfApiAddress* address) {
    return api->resolver_callback(api, elf_symbolname_hash(name), address);
}

TEST(ApiHash, MatchesValuesComputedIndependently) {
    // Values from a separate Python djb2 over the same bytes.
    struct Case {
        // Each step is hash * 33 + byte, starting from 5381. For "a" that is 5381 * 33 + 97 =
        // 177670, and for "\xff" it is 177573 + 255 = 177828, where a signed char would have given
        // 177572.
        const char* name;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 5381},
        {"a", 177670},
        {"\xff", 0x2b6a4}, // bytes above 0x7f count as unsigned
        {"rova_string_alloc", 0xb292cc9d},
        {"elf_symbolname_hash", 0x2bd6c4d5},
        {"__wrap_printf", 0xf4b90b4f},
        {"gpio_ext_pa7", 0xb8e347ab},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0xe6b47ead}, // wraps modulo 2^32
        {"stylist", 0xaf89ece1},
        {"subgenera", 0xaf89ece1}, // djb2 collides: the table build must catch such pairs
    };
    for(const Case& c : cases) {
        // The run-time function and the constexpr one must agree. Tables can be built from one and
        // searched with the other, so a difference would make exported names unfindable.
        EXPECT_EQ(elf_symbolname_hash(c.name), c.hash) << c.name;
        EXPECT_EQ(elf_symbolname_hash_of(c.name), c.hash) << c.name;
    }
    // Compiles only if the hash can be evaluated as a constant expression.
    static_assert(elf_symbolname_hash_of("a") == 177670);
}

TEST(ApiHashtable, FindsOnlyHashesInTheTable) {
    static int objects[3];
    // Entries stand in ascending hash order, the same order the firmware table is held to below.
    const sym_entry table[] = {
        {10, address_of(&objects[0])},
        {20, address_of(&objects[1])},
        {30, address_of(&objects[2])},
    };
    const HashtableApiInterface api = {{88, 2, elf_resolve_from_hashtable}, std::begin(table), std::end(table)};
    // Begin equals end, so the range is empty although the array behind it holds hash 10. Looking
    // up 10 here must miss, which shows that the end pointer is respected.
    const HashtableApiInterface empty = {{88, 2, elf_resolve_from_hashtable}, std::begin(table), std::begin(table)};
    struct Case {
        const HashtableApiInterface* api;
        uint32_t hash;
        bool found;
        ElfApiAddress address;
    };
    const Case cases[] = {
        {&api, 10, true, address_of(&objects[0])},
        {&api, 20, true, address_of(&objects[1])},
        {&api, 30, true, address_of(&objects[2])},
        {&api, 5, false, 0},  // below the first
        {&api, 25, false, 0}, // between two
        {&api, 31, false, 0}, // above the last
        {&empty, 10, false, 0},
    };
    for(const Case& c : cases) {
        ElfApiAddress address = 0;
        // The resolver receives only the embedded api_interface and has to get from there to the
        // table bounds stored beside it.
        EXPECT_EQ(elf_resolve_from_hashtable(&c.api->api_interface, c.hash, &address), c.found) << c.hash;
        EXPECT_EQ(address, c.address) << c.hash << ": a miss leaves the address alone";
    }
}

TEST(ApiHashtableDeathTest, NullArgumentsAreFatal) {
    ElfApiAddress address = 0;
    // The empty pattern matches any output, so only the death itself is checked, not its message.
    // The statement runs in a child process and the test continues afterwards.
    EXPECT_DEATH(elf_resolve_from_hashtable(nullptr, 1, &address), "");
    EXPECT_DEATH(elf_resolve_from_hashtable(firmware_api_interface, 1, nullptr), "");
}

TEST(CompositeResolver, NewestInterfaceWinsAndTheFirstGivesTheVersion) {
    static int script_object;
    static int script_only;
    const sym_entry script_table[] = {
        {elf_symbolname_hash_of("rova_string_alloc"), address_of(&script_object)},
        {elf_symbolname_hash_of("script_only"), address_of(&script_only)},
    };
    // The order of two hashes can't be seen from their names. This stops the test if a renamed
    // entry leaves the table unsorted, before a lookup can fail for that reason.
    ASSERT_LT(script_table[0].hash, script_table[1].hash);
    // Version 1.0 differs from the firmware's 88.2, so the version check below can tell which
    // interface supplied it.
    const HashtableApiInterface script = {
        {1, 0, elf_resolve_from_hashtable}, std::begin(script_table), std::end(script_table)};

    kernel_test_run([&] {
        CompositeApiResolver* resolver = composite_api_resolver_alloc();
        // Fetched once, while the composite is still empty. The later checks use this same
        // pointer, so interfaces added afterwards must show through it.
        const ElfApiInterface* api = composite_api_resolver_get(resolver);
        EXPECT_EQ(api->api_version_major, 0);
        EXPECT_EQ(api->api_version_minor, 0);
        ElfApiAddress address = 0;
        EXPECT_FALSE(resolve(api, "rova_string_alloc", &address)) << "an empty composite knows nothing";

        // The order of these two calls is what the test is about: the firmware comes first and
        // gives the version, the script comes second and wins the shared name. Swapped, the checks
        // on version and on rova_string_alloc would fail.
        composite_api_resolver_add(resolver, firmware_api_interface);
        composite_api_resolver_add(resolver, &script.api_interface);
        EXPECT_EQ(api->api_version_major, 88);
        EXPECT_EQ(api->api_version_minor, 2);

        EXPECT_TRUE(resolve(api, "rova_string_alloc", &address));
        EXPECT_EQ(address, address_of(&script_object)) << "known to both: the newest answers";
        EXPECT_TRUE(resolve(api, "script_only", &address));
        EXPECT_EQ(address, address_of(&script_only));
        EXPECT_TRUE(resolve(api, "rova_string_free", &address));
        EXPECT_EQ(address, function_address(&rova_string_free)) << "known to the firmware only";
        EXPECT_FALSE(resolve(api, "no_such_symbol_anywhere", &address));
        composite_api_resolver_free(resolver);
    });
}

TEST(FirmwareApiTable, IsSortedUniqueAndAtTheHalVersion) {
    // An empty table would pass both loops below without checking anything, so a plausible size is
    // required first.
    ASSERT_GT(elf_api_table_count, 500U);
    for(size_t i = 1; i < elf_api_table_count; i++) {
        // Strictly less covers order and uniqueness at once. Two exported names with the same
        // hash, such as "stylist" and "subgenera", would be equal neighbours and fail here.
        ASSERT_LT(elf_api_table[i - 1].hash, elf_api_table[i].hash) << "entry " << i;
    }
    for(size_t i = 0; i < elf_api_table_count; i++) ASSERT_NE(elf_api_table[i].address, 0U) << "entry " << i;
    uint16_t major = 0;
    uint16_t minor = 0;
    // The version is read from the HAL and compared with the table's, so raising only one of them
    // fails the test.
    rova_hal_info_get_api_version(&major, &minor);
    EXPECT_EQ(major, 88);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(firmware_api_interface->api_version_major, major);
    EXPECT_EQ(firmware_api_interface->api_version_minor, minor);
}

TEST(FirmwareApiTable, NamesResolveToTheFirmwareObjects) {
    struct Case {
        const char* name;
        ElfApiAddress address;
    };
    // Variables resolve to their own address, not to their value. firmware_api_interface is itself
    // a pointer, and the expected address is where that pointer is stored. The cast on memcpy
    // selects one signature, should the library declare several.
    const Case cases[] = {
        {"rova_string_alloc", function_address(&rova_string_alloc)},
        {"elf_symbolname_hash", function_address(&elf_symbolname_hash)},
        {"firmware_api_interface", address_of(&firmware_api_interface)},
        {"gpio_ext_pa7", address_of(&gpio_ext_pa7)},                   // a data object
        {"malloc", function_address(&rova_malloc)},                    // the firmware heap, not the C library's
        {"free", function_address(&rova_free)},
        {"memcpy", function_address(static_cast<void* (*)(void*, const void*, size_t)>(&memcpy))},
        {"rova_hal_info_get_api_version", function_address(&rova_hal_info_get_api_version)},
    };
    for(const Case& c : cases) {
        ElfApiAddress address = 0;
        EXPECT_TRUE(resolve(firmware_api_interface, c.name, &address)) << c.name;
        EXPECT_EQ(address, c.address) << c.name;
    }
    // Real firmware functions that are not exported, and a name nobody has.
    for(const char* name : {"storage_file_replace", "memmgr_heap_configure", "printf", "no_such_symbol"}) {
        ElfApiAddress address = 0;
        // Lookups see only the hash, so a miss also shows that the name doesn't collide with an
        // exported one.
        EXPECT_FALSE(resolve(firmware_api_interface, name, &address)) << name;
    }
}

} // namespace
