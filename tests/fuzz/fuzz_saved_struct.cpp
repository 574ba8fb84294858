// The saved-settings loader on a file of the card: byte 0 picks the record
// size the caller expects (1-64), byte 1 the magic and version it asks for;
// the rest is the file. A record is taken only when the file holds exactly
// the header and that many bytes with matching kind, version and byte sum.
#include <fstream>
#include <vector>

#include "lib/toolbox/saved_struct.h"
#include "tests/fuzz/fuzz_card.h"

namespace {

constexpr const char* kPath = "/ext/fuzz_settings.bin";

bool expected_to_load(const std::vector<uint8_t>& file, size_t size, uint8_t magic, uint8_t version) {
    if(file.size() < 8 + size) return false;
    unsigned sum = 0;
    for(size_t i = 8; i < 8 + size; i++) sum += file[i];
    return file[0] == magic && file[1] == version && file[2] == (sum & 0xFFU);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 2 || size > 512) return 0;
    const size_t record = 1 + data[0] % 64;
    const uint8_t magic = static_cast<uint8_t>(0x40 + (data[1] & 0x0F));
    const uint8_t version = static_cast<uint8_t>(data[1] >> 4);
    const std::vector<uint8_t> file(data + 2, data + size);

    fuzz::in_task([&] {
        fuzz::card();
        std::ofstream(fuzz::card_folder() + "/fuzz_settings.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

        std::vector<uint8_t> out(record, 0xA5);
        const bool loaded = saved_struct_load(kPath, out.data(), out.size(), magic, version);
        // Longer files are read only as far as the record goes.
        FUZZ_REQUIRE(loaded == expected_to_load(file, record, magic, version));
        if(loaded) {
            FUZZ_REQUIRE(std::equal(out.begin(), out.end(), file.begin() + 8));
        } else {
            FUZZ_REQUIRE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
        }

        uint8_t got_magic = 0, got_version = 0;
        size_t payload = 0;
        const bool meta = saved_struct_get_metadata(kPath, &got_magic, &got_version, &payload);
        FUZZ_REQUIRE(meta == (file.size() >= 8));
        if(meta) FUZZ_REQUIRE(got_magic == file[0] && got_version == file[1] && payload == file.size() - 8);
    });
    return 0;
}
