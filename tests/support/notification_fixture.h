/**
 * Test support: the notification service, started once per test process on
 * the storage service and an input channel (the input service's own, or a
 * bare one when the test has none).
 */
#pragma once

#include "applications/services/notification/notification_app.h"

/* Starts "NotificationSrv" unless its record exists and returns the record
 * (opened, never closed). Call inside a kernel body. */
NotificationApp* notification_test_start();
