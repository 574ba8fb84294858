/**
 * Key/value dumps in C++: a key written as its parts ({"charge", "level"}),
 * the work strings owned for the dump's length, the last pair marked.
 */
#pragma once

#include "lib/toolbox/property.h"
#include "rova/core/string.h"

// A key as its parts; the count comes from the list itself.
struct PropertyKey {
    template <typename... Parts>
    constexpr PropertyKey(Parts... given)
        : parts{given...}
        , count(sizeof...(Parts)) {
        static_assert(sizeof...(Parts) >= 1 && sizeof...(Parts) <= 4);
    }
    const char* parts[4];
    unsigned count;
};

class PropertyWriter {
public:
    PropertyWriter(PropertyValueCallback callback, char sep, void* context)
        : key_(rova_string_alloc())
        , value_(rova_string_alloc())
        , ctx_{key_, value_, callback, sep, false, context} {
    }
    ~PropertyWriter() {
        rova_string_free(key_);
        rova_string_free(value_);
    }
    PropertyWriter(const PropertyWriter&) = delete;
    PropertyWriter& operator=(const PropertyWriter&) = delete;

    char sep() const {
        return ctx_.sep;
    }

    // `fmt` null: the one argument is the value text.
    template <typename... Args>
    void out(const PropertyKey& key, const char* fmt, Args... args) {
        const char* const* p = key.parts;
        switch(key.count) {
        case 1:
            property_value_out(&ctx_, fmt, 1, p[0], args...);
            break;
        case 2:
            property_value_out(&ctx_, fmt, 2, p[0], p[1], args...);
            break;
        case 3:
            property_value_out(&ctx_, fmt, 3, p[0], p[1], p[2], args...);
            break;
        default:
            property_value_out(&ctx_, fmt, 4, p[0], p[1], p[2], p[3], args...);
            break;
        }
    }
    // The dump's final pair.
    template <typename... Args>
    void last(const PropertyKey& key, const char* fmt, Args... args) {
        ctx_.last = true;
        out(key, fmt, args...);
    }

private:
    RovaString* key_;
    RovaString* value_;
    PropertyValueContext ctx_;
};
