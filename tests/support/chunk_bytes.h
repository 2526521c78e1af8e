#pragma once
// Builds state records and host frames byte by byte, independently of the
// plug-in's own writer, so tests compare against the format itself.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testchunk {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

inline void putU32(Bytes& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>((v >> s) & 0xff));
}

inline void putF32(Bytes& out, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(out, bits);
}

// "QEZ", version, count, values, path length, path.
inline Bytes record(const std::vector<float>& values, const std::string& path, unsigned version = 1,
                    int countOverride = -1, int pathLengthOverride = -1) {
    Bytes out = {'Q', 'E', 'Z', static_cast<std::uint8_t>(version)};
    putU16(out, countOverride >= 0 ? static_cast<unsigned>(countOverride)
                                   : static_cast<unsigned>(values.size()));
    for (float v : values) putF32(out, v);
    putU16(out, pathLengthOverride >= 0 ? static_cast<unsigned>(pathLengthOverride)
                                        : static_cast<unsigned>(path.size()));
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

// Host frame: int32 1, int32 total (8 + record unless overridden), record.
inline Bytes frame(const Bytes& rec, long long totalOverride = -1) {
    Bytes out;
    putU32(out, 1);
    putU32(out, static_cast<std::uint32_t>(
                    totalOverride >= 0 ? totalOverride : static_cast<long long>(rec.size() + 8)));
    out.insert(out.end(), rec.begin(), rec.end());
    return out;
}

inline std::string asString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Values a new instance starts with, in index order.
inline std::vector<float> initialValues() {
    return {1.0f, 15.0f / 52.0f, 1.0f,    1.0f,         0.0f, 0.0f, 1.0f / 52.0f, 1.0f,
            1.0f, 5.0f / 11.0f,  0.3125f, 1.0f / 19.0f, 1.0f, 1.0f, 0.0f};
}

}  // namespace testchunk
