/**
 * Test support: an SD card in memory behind hal/rova_hal_sdfs.h, for tests of
 * the layers above the card (storage) that should not depend on the host
 * folder. It keeps FAT's rules (names compared without case, kept as
 * created; one volume; handles dead after an unmount) and adds inspection
 * and fault hooks. Any thread may call the hooks.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hal/rova_hal_sdfs.h"

enum class FakeCardOp {
    Mount,
    FileOpen,
    FileRead,
    FileWrite,
    FileClose,
    FileSync,
    FileReplace,
    DirOpen,
    DirRead,
    Stat,
    Unlink,
    Mkdir,
    Rename,
    Getfree,
    Mkfs,
    Count,
};

/* An empty, present FAT32 card of 1 GiB labelled "NIMBAL SD"; no faults. */
void fake_card_reset();

/* The card in the slot or not (the storage service sees it at its tick). */
void fake_card_set_present(bool present);
/* Every initialisation fails. */
void fake_card_set_init_fails(bool fails);
/* Capacity in KiB: writes past it are short, as on a full card. */
void fake_card_set_capacity_kb(uint32_t kb);
/* The identity and volume the card reports. */
void fake_card_set_info(const SDInfo& info);

/* The call of `op` after `after` more successful ones fails with `result`,
 * `times` times in a row. */
void fake_card_fail(FakeCardOp op, RovaHalSdFsResult result, unsigned after = 0, unsigned times = 1);
/* Calls of `op` so far (failed ones included). */
unsigned fake_card_calls(FakeCardOp op);

/* Files and folders, by volume path ("/a/b.txt"); parents are made as needed. */
void fake_card_put(const std::string& path, const std::string& content);
void fake_card_put_dir(const std::string& path);
std::optional<std::string> fake_card_get(const std::string& path);
bool fake_card_is_dir(const std::string& path);
/* Names in a folder, in the order they were made. */
std::vector<std::string> fake_card_list(const std::string& path);
/* Handles open now (files and folders). */
unsigned fake_card_open_handles();
