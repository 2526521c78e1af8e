#pragma once
// Fields of shared or stored records read and written in the host's byte
// order, which on every target is little-endian, as the records are; by copy,
// since fields need not be aligned.

#include <cstddef>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian");

namespace bytes {

template <typename T>
T load(const unsigned char* base, std::size_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* base, std::size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
}

}  // namespace bytes
