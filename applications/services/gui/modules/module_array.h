/**
 * A growable array of plain records on the firmware heap, for the item lists
 * of the view modules. Elements are trivially copyable; owners free what the
 * records point to before clearing.
 */
#pragma once

#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "rova/core/check.h"
#include "rova/core/memmgr.h"

template <typename T>
class ModuleArray {
    static_assert(std::is_trivially_copyable_v<T>, "records are moved with memcpy");

public:
    // Lives in zeroed model memory: all-zero is the empty array; release() frees it.
    void release() {
        rova_free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    size_t size() const {
        return size_;
    }
    T& operator[](size_t i) {
        rova_check(i < size_, "Item index out of range");
        return data_[i];
    }
    const T& operator[](size_t i) const {
        rova_check(i < size_, "Item index out of range");
        return data_[i];
    }
    T* begin() {
        return data_;
    }
    T* end() {
        return data_ + size_;
    }
    // The new last record, zeroed.
    T& push_back() {
        if(size_ == capacity_) {
            const size_t capacity = capacity_ ? capacity_ * 2 : 4;
            data_ = static_cast<T*>(rova_realloc(data_, capacity * sizeof(T)));
            capacity_ = capacity;
        }
        memset(static_cast<void*>(&data_[size_]), 0, sizeof(T));
        return data_[size_++];
    }
    void pop_back() {
        rova_check(size_ > 0, "Pop from an empty array");
        size_--;
    }
    void clear() {
        size_ = 0;
    }

private:
    T* data_;
    size_t size_;
    size_t capacity_;
};
