// The ARM backend against GNU ld: each fixture object is relocated by the
// loader at a fixed base and linked by arm-none-eabi-ld at the same places;
// every loaded section must come out byte for byte the same.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/nimbal_application/elf/elf_file_i.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_capture.h"

#ifndef ARM_FIXTURE_DIR
#error "ARM_FIXTURE_DIR must name the compiled fixtures"
#endif

namespace {

// Relocation writes addresses into the sections, so a fixed base makes the result repeatable and
// lets a linker script name the same places. The nearby firmware functions sit less than 8 KiB
// below it, which a direct call can reach.
constexpr uint32_t kBase = 0x20010000;

// Where the firmware symbols live; fw_far* are beyond a BL's 16 MiB from kBase.
const std::map<std::string, uint32_t> kFirmware = {
    {"fw_notify", 0x2000F001},
    {"fw_near", 0x2000F011},
    {"fw_counter", 0x2000F100},
    {"fw_value", 0x2000F200},
    {"fw_far", 0x08001001},
    {"fw_far_other", 0x08002001},
};

// The loader passes a hash and no name, so the names in the table are hashed in turn until one
// matches. Function addresses are returned with their Thumb bit set, data addresses are even. On a
// miss the output is left alone and false marks the import as missing.
bool resolve(const ElfApiInterface*, uint32_t hash, ElfApiAddress* address) {
    for(const auto& [name, value] : kFirmware) {
        if(elf_symbolname_hash(name.c_str()) == hash) {
            *address = value;
            return true;
        }
    }
    return false;
}

const ElfApiInterface kApi = {88, 2, resolve};

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers notice
// it through a failed load or comparison.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Stands in for a file read. The first check keeps the subtraction from wrapping; after it, a read
// across the end is shortened. With 100 bytes, offset 90 and size 20, it copies 10 and returns 10.
size_t memory_read(void* context, uint64_t offset, void* buffer, size_t size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    if(offset >= bytes->size()) return 0;
    const size_t n = std::min<size_t>(size, bytes->size() - offset);
    memcpy(buffer, bytes->data() + offset, n);
    return n;
}

// Owns a copy of the section's relocated bytes, because the loader's memory is gone once the ELF
// object is freed.
struct LoadedSection {
    std::string name;
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// Starts out as a failed load, so an object rejected before its sections are loaded needs no extra
// handling.
struct Loaded {
    bool ok = false;
    NimbalApplicationLoadStatus status = NimbalApplicationLoadStatusUnspecifiedError;
    std::vector<LoadedSection> sections;
    // Keyed by the address the resolver returned, Thumb bit included; linker_script looks up the
    // same unmasked value.
    std::map<uint32_t, uint32_t> stubs; // target -> trampoline
    std::map<uint32_t, std::vector<uint8_t>> stub_bytes;
};

// Loads the object through the memory source inside the test kernel, then copies sections,
// trampoline addresses and trampoline bytes into the result. The copying has to be finished before
// elf_file_free, and `bytes` has to outlive the ELF object that reads from it.
Loaded load_at_base(const std::string& object) {
    Loaded out;
    std::vector<uint8_t> bytes = read_file(object);
    kernel_test_run([&] {
        ELFFile* elf = elf_file_alloc(nullptr, &kApi);
        const ElfSource source = {memory_read, &bytes, bytes.size()};
        // Set before the sections are loaded, because relocation computes its values from this
        // address and not from where the bytes lie on the host.
        elf_file_set_image_base(elf, kBase);
        if(elf_file_open_source(elf, &source) &&
           elf_file_load_section_table(elf) == NimbalApplicationPreloadStatusSuccess) {
            out.status = elf_file_load_sections(elf);
            out.ok = out.status == NimbalApplicationLoadStatusSuccess;
            // The debug map serves here as the list of loaded sections; it supplies the names by
            // which the data is then fetched.
            ELFDebugInfo info{};
            elf_file_init_debug_info(elf, &info);
            for(uint32_t i = 0; i < info.mmap_entry_count; i++) {
                size_t size = 0;
                uintptr_t address = 0;
                const uint8_t* data = elf_file_get_section_data(elf, info.mmap_entries[i].name, &size, &address);
                out.sections.push_back({info.mmap_entries[i].name, static_cast<uint32_t>(address), {data, data + size}});
            }
            elf_file_clear_debug_info(&info);
            const uint8_t* image = nullptr;
            size_t image_size = 0;
            uintptr_t image_address = 0;
            elf_file_get_image(elf, &image, &image_size, &image_address);
            for(size_t i = 0; i < elf_file_get_stub_count(elf); i++) {
                uintptr_t target = 0, at = 0;
                elf_file_get_stub(elf, i, &target, &at);
                out.stubs[static_cast<uint32_t>(target)] = static_cast<uint32_t>(at);
                // `at` is an address in the simulated layout, while `image` points to host memory.
                // Subtracting the image address gives the offset: a trampoline at 0x20010040 in an
                // image at 0x20010000 is read from image + 0x40.
                const uint8_t* p = image + (at - image_address);
                // Ten bytes make one trampoline: six of code followed by the four-byte target.
                out.stub_bytes[static_cast<uint32_t>(at)] = {p, p + 10};
            }
        }
        elf_file_free(elf);
    });
    return out;
}

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

// A linker script that puts every section where the loader put it, and each
// firmware symbol where the loader's code reaches it (its trampoline, if any).
std::string linker_script(const Loaded& loaded, const std::string& object) {
    std::ostringstream s;
    s << "SECTIONS {\n";
    for(const auto& section : loaded.sections) {
        // The output section keeps the input's name, so objcopy can later extract it by the name
        // the loader reported.
        s << "  " << section.name << " " << hex(section.address) << " : { \"" << object << "\"(" << section.name << ") }\n";
    }
    for(const auto& [name, value] : kFirmware) {
        auto stub = loaded.stubs.find(value);
        // Clears the Thumb bit, since this places a section and not a function pointer: 0x2000F001
        // becomes 0x2000F000. For a far function the trampoline's address is used, so ld encodes
        // the same branch as the loader.
        const uint32_t at = (stub != loaded.stubs.end() ? stub->second : value) & ~1U;
        s << "  .fw." << name << " " << hex(at) << " : { *(.fw." << name << ") }\n";
    }
    // Drops whatever was not placed above, so ld does not choose an address for a leftover
    // section.
    s << "  /DISCARD/ : { *(*) }\n}\n";
    return s.str();
}

// Produces the expected bytes: writes the script, links the object with the firmware symbols, then
// extracts the loaded sections one at a time as raw binary. A failing tool is reported with its
// full command line.
std::map<std::string, std::vector<uint8_t>> link_with_ld(const Loaded& loaded, const std::string& object,
                                                         const std::string& work) {
    const std::string script = work + ".ld";
    const std::string out = work + ".elf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ld opens the script.
    std::ofstream(script) << linker_script(loaded, object);
    const std::string link = std::string(ARM_LD) + " -T " + script + " -e 0 -o " + out + " " + object + " " +
                             ARM_FIXTURE_DIR "/firmware.o 2>&1";
    EXPECT_EQ(system(link.c_str()), 0) << link;
    std::map<std::string, std::vector<uint8_t>> sections;
    for(const auto& section : loaded.sections) {
        const std::string bin = work + section.name + ".bin";
        const std::string copy = std::string(ARM_OBJCOPY) + " -O binary --only-section=" + section.name + " " + out +
                                 " " + bin;
        EXPECT_EQ(system(copy.c_str()), 0) << copy;
        sections[section.name] = read_file(bin);
    }
    return sections;
}

// Builds the text for a failed comparison. If the common part is equal the vectors can differ in
// length only, so the sizes are reported instead.
std::string first_difference(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs) {
    for(size_t i = 0; i < std::min(ours.size(), theirs.size()); i++) {
        if(ours[i] != theirs[i]) {
            char text[96];
            snprintf(text, sizeof(text), "first difference at +0x%zx: ours %02X, ld %02X", i, ours[i], theirs[i]);
            return text;
        }
    }
    return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(theirs.size());
}

// One folder per test process: other worktrees run the same test at the same time.
const std::string& work_dir();

void remove_work_dir() {
    std::filesystem::remove_all(work_dir());
}

const std::string& work_dir() {
    // The static is initialised once, so later calls return the same folder. mkdtemp replaces the
    // X's in place, which is why the pattern is a writable string.
    static const std::string dir = [] {
        std::string pattern = testing::TempDir() + "/elf_arm_XXXXXX";
        return std::string(mkdtemp(pattern.data()));
    }();
    // Registered after `dir` exists, so it runs before `dir` is destroyed.
    static const bool cleaned_at_exit = atexit(remove_work_dir) == 0;
    (void)cleaned_at_exit;
    return dir;
}

// `trampolines` counts distinct far targets and not calls: far.c makes three far calls to two
// functions and expects 2.
struct Fixture {
    const char* object;
    size_t trampolines;
    const char* reference = nullptr; // what ld links, when not the object itself
};

class ElfArm : public testing::TestWithParam<Fixture> {};

TEST_P(ElfArm, RelocatedSectionsEqualTheLinkersOutput) {
    const std::string object = std::string(ARM_FIXTURE_DIR) + "/" + GetParam().object;
    const Loaded loaded = load_at_base(object);
    ASSERT_TRUE(loaded.ok) << "load status " << loaded.status;
    // Without this check a load that reported no sections would pass, because the loop below would
    // compare nothing.
    ASSERT_FALSE(loaded.sections.empty());
    EXPECT_EQ(loaded.stubs.size(), GetParam().trampolines);

    // A prefix and not a folder: far.o gives far.o.ld, far.o.elf and far.o.text.bin next to each
    // other.
    const std::string work = work_dir() + "/" + GetParam().object;
    // The objects with fast relocation records are compared with the link of their plain
    // counterpart, so both record formats must lead to the same bytes.
    const std::string linked = GetParam().reference ? std::string(ARM_FIXTURE_DIR) + "/" + GetParam().reference : object;
    auto reference = link_with_ld(loaded, linked, work);
    for(const auto& section : loaded.sections) {
        const std::vector<uint8_t>& theirs = reference[section.name];
        // ld writes no bytes for NOBITS; the loader's are zero.
        if(theirs.empty() && section.name.rfind(".bss", 0) == 0) continue;
        EXPECT_EQ(section.bytes, theirs) << section.name << ": " << first_difference(section.bytes, theirs);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfArm,
                         testing::Values(Fixture{"calls.o", 0}, Fixture{"calls_debug.o", 0}, Fixture{"calls_sections.o", 0}, Fixture{"movw.o", 0},
                                         Fixture{"words.o", 0}, Fixture{"far.o", 2},
                                         Fixture{"calls_fast.o", 0, "calls.o"}, Fixture{"far_fast.o", 2, "far.o"}),
                         [](const auto& param_info) {
                             std::string name = param_info.param.object;
                             return name.substr(0, name.find('.'));
                         });

TEST(ElfArmTrampoline, FarCallGoesThroughLdrPcTrampoline) {
    const Loaded loaded = load_at_base(std::string(ARM_FIXTURE_DIR) + "/far.o");
    ASSERT_TRUE(loaded.ok);
    for(const auto& [target, at] : loaded.stubs) {
        const std::vector<uint8_t> expected = {
            0xDF, 0xF8, 0x02, 0xC0, 0x60, 0x47, static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8),
            static_cast<uint8_t>(target >> 16), static_cast<uint8_t>(target >> 24)};
        EXPECT_EQ(loaded.stub_bytes.at(at), expected) << hex(target);
        EXPECT_EQ(at % 4, 0U) << "the LDR's literal must be word-aligned";
    }
    // The loop above would accept an empty map, so these two lines make sure both far functions
    // did get a trampoline.
    EXPECT_EQ(loaded.stubs.count(kFirmware.at("fw_far")), 1U);
    EXPECT_EQ(loaded.stubs.count(kFirmware.at("fw_far_other")), 1U);
}

// Loads `object` against a resolver that knows nothing; answers the status and the log.
std::pair<NimbalApplicationLoadStatus, std::string> load_without_firmware(const char* object) {
    std::vector<uint8_t> bytes = read_file(std::string(ARM_FIXTURE_DIR) + "/" + object);
    test_util::LogCapture log;
    // Starts as success, so an object rejected before its sections are loaded cannot pass for the
    // failure the tests expect.
    NimbalApplicationLoadStatus status = NimbalApplicationLoadStatusSuccess;
    kernel_test_run([&] {
        // The handler is removed again before this kernel run ends, because it belongs to the
        // local `log`.
        rova_log_add_handler(log.handler());
        const ElfApiInterface none = {88, 2, [](const ElfApiInterface*, uint32_t, ElfApiAddress*) { return false; }};
        ELFFile* elf = elf_file_alloc(nullptr, &none);
        const ElfSource source = {memory_read, &bytes, bytes.size()};
        elf_file_set_image_base(elf, kBase);
        if(elf_file_open_source(elf, &source) && elf_file_load_section_table(elf) == NimbalApplicationPreloadStatusSuccess) {
            status = elf_file_load_sections(elf);
        }
        elf_file_free(elf);
        rova_log_remove_handler(log.handler());
    });
    return {status, log.text()};
}

// calls.c uses fw_notify in two functions and fw_near both in a call and in a pointer table, so
// one log line per name shows that repeated uses are merged.
TEST(ElfArmImports, MissingFirmwareSymbolIsListedOnceAndFailsTheLoad) {
    const auto [status, text] = load_without_firmware("calls.o");
    EXPECT_EQ(status, NimbalApplicationLoadStatusMissingImports);
    for(const char* name : {"fw_counter", "fw_notify", "fw_near"}) {
        const std::string line = std::string("  No symbol address of ") + name + "\r\n";
        size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << name;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << name << " logged twice";
    }
    // Errors for both sections show that the loader goes on after the first section with a missing
    // import, so a user sees the full list at once.
    EXPECT_NE(text.find("Error relocating section '.text'"), std::string::npos);
    EXPECT_NE(text.find("Error relocating section '.rodata'"), std::string::npos) << text;
}

// A fast record identifies its import by hash. This object still holds the names, so the log can
// show the name beside the hash.
TEST(ElfArmImports, FastRecordsNameTheMissingSymbolFoundForTheirHash) {
    const auto [status, text] = load_without_firmware("calls_fast.o");
    EXPECT_EQ(status, NimbalApplicationLoadStatusMissingImports);
    // Hashes computed by hand (djb2).
    for(const char* line : {"Failed to resolve address for symbol fw_counter (hash 745FD561)\r\n",
                            "Failed to resolve address for symbol fw_notify (hash C7D98E9A)\r\n",
                            "Failed to resolve address for symbol fw_near (hash CBFED947)\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// The hash is the one reported for fw_counter in the test above; with no matching name in the
// object, the log falls back to the bare hash.
TEST(ElfArmImports, FastRecordsWithoutAName) {
    const auto [status, text] = load_without_firmware("calls_fast_nameless.o");
    EXPECT_EQ(status, NimbalApplicationLoadStatusMissingImports);
    EXPECT_NE(text.find("Failed to resolve address for hash 745FD561 (string not found)\r\n"), std::string::npos) << text;
}

// The version is rejected for the section as a whole, so the test asks for a failed load and the
// two log lines, not for the missing-imports status.
TEST(ElfArmImports, UnknownFastRecordVersionFailsTheSection) {
    const auto [status, text] = load_without_firmware("calls_fast_v2.o");
    EXPECT_NE(status, NimbalApplicationLoadStatusSuccess);
    EXPECT_NE(text.find("Unsupported fast relocation version 2\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Error relocating section '.text'"), std::string::npos);
}

} // namespace
