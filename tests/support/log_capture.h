/**
 * Collects the log text the firmware writes while a test runs. Install the
 * handler with rova_log_add_handler(capture.handler()) from a kernel thread
 * and remove it the same way.
 */
#pragma once

#include <mutex>
#include <string>

#include "rova/core/log.h"

namespace test_util {

class LogCapture {
public:
    static void callback(const uint8_t* data, size_t size, void* context) {
        LogCapture* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_.append(reinterpret_cast<const char*>(data), size);
    }
    RovaLogHandler handler() {
        return {callback, this};
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

private:
    std::mutex mutex_;
    std::string text_;
};

} // namespace test_util
