/**
 * Test support: the storage service, started once per test process.
 */
#pragma once

#include "applications/services/storage/storage.h"

/* Starts "StorageSrv" unless its record exists and returns the record
 * (opened, never closed). Call inside a kernel body. */
Storage* storage_test_start();
