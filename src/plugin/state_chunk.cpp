/*
 * Turns an instance's parameter values and subtitle path into a byte record and back, and wraps
 * such a record in an eight-byte header that carries the length. Saving goes through chunkOf,
 * serialize and frame; loading goes through unframe, parse and applyState, each step working on
 * what the one before accepted. Integers and float bits are written byte by byte, low byte first,
 * so the layout does not depend on the machine. The four format functions catch exceptions and
 * report failure as an empty string or false.
 */
#include "plugin/state_chunk.h"

#include <cmath>
#include <cstring>

#include "bridge/video_bridge.h"
#include "plugin/instance.h"

namespace vststate {
namespace {

constexpr char kMagic[3] = {'Q', 'E', 'Z'};
constexpr std::uint8_t kFormatVersion = 1;
// The smallest count parse accepts; 8 + 4 * 5 gives the 28 bytes it demands before reading
// anything.
constexpr unsigned kMinCount = 5;

void putU16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xffu));
    out.push_back(static_cast<char>((value >> 8) & 0xffu));
}

void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xffu));
}

// The bytes are widened to 32 bits before shifting, because p[3] << 24 on a promoted int would
// reach the sign bit from 0x80 up.
std::uint32_t getU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

unsigned getU16(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

// memcpy carries the bits over unchanged; reading them through a cast pointer would break the
// aliasing rules.
float floatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t bitsOfFloat(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

std::string serialize(const BridgeState& state) {
    try {
        // Cut by bytes to the limit parse enforces, so an overlong path is stored shortened
        // instead of making the whole record unreadable.
        const std::size_t pathLength = std::min(state.path.size(), kMaxPersistedPathBytes);
        std::string out;
        out.reserve(8 + 4 * kParamCount + pathLength);
        out.append(kMagic, sizeof kMagic);
        out.push_back(static_cast<char>(kFormatVersion));
        putU16(out, kParamCount);
        for (float value : state.values) {
            float v = value;
            // parse refuses a record for a single value outside 0..1, so values are brought into
            // range here: -0.2 and NaN become 0, 1.7 becomes 1.
            if (!(v >= 0.0f)) v = 0.0f;  // negative or NaN
            if (v > 1.0f) v = 1.0f;
            putU32(out, bitsOfFloat(v));
        }
        putU16(out, static_cast<unsigned>(pathLength));
        out.append(state.path, 0, pathLength);
        return out;
    } catch (...) {
        return {};
    }
}

bool parse(const std::string& bytes, BridgeState& out) {
    try {
        if (bytes.size() < kMinRecordBytes) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || p[3] != kFormatVersion) return false;
        const unsigned count = getU16(p + 4);
        if (count < kMinCount || count > static_cast<unsigned>(kParamCount)) return false;
        // Covers the values and the path length field: count 5 needs 28 bytes, count 15 needs 68.
        // Without it the loop could read past the end.
        if (bytes.size() < 4u * count + 8u) return false;

        BridgeState parsed;  // defaults for indices count..14
        for (unsigned i = 0; i < count; ++i) {
            const float value = floatFromBits(getU32(p + 6 + 4 * i));
            if (!(value >= 0.0f && value <= 1.0f)) return false;  // also refuses NaN
            parsed.values[i] = value;
        }
        const std::size_t pathOffset = 8u + 4u * count;
        // The length sits right behind the values: with count 15 it is at offset 66 and the path
        // starts at 68.
        const unsigned pathLength = getU16(p + 6 + 4 * count);
        if (pathLength > kMaxPersistedPathBytes) return false;
        if (bytes.size() < pathOffset + pathLength) return false;
        parsed.path.assign(bytes, pathOffset, pathLength);

        // Filling a local and moving it only now is what keeps the caller's state intact when a
        // later field is refused.
        out = std::move(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

std::string frame(const std::string& record) {
    try {
        std::string out;
        out.reserve(kFrameHeaderBytes + record.size());
        putU32(out, 1);
        // The length includes the header itself, so a 28-byte record is framed as 36.
        putU32(out, static_cast<std::uint32_t>(kFrameHeaderBytes + record.size()));
        out += record;
        return out;
    } catch (...) {
        return {};
    }
}

bool unframe(const void* data, std::int64_t byteCount, std::string& record) {
    // The header is read only once the host's count says it is there.
    if (data == nullptr || byteCount < static_cast<std::int64_t>(kFrameHeaderBytes)) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    // Read as signed, so a length of 2^31 or more turns negative and fails the lower bound. A
    // total of exactly 8 passes and yields an empty record, which parse then refuses.
    const auto total = static_cast<std::int32_t>(getU32(p + 4));
    if (total < static_cast<std::int32_t>(kFrameHeaderBytes) || total > byteCount) return false;
    try {
        record.assign(reinterpret_cast<const char*>(p + kFrameHeaderBytes),
                      static_cast<std::size_t>(total) - kFrameHeaderBytes);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vststate

std::string chunkOf(Instance* instance) {
    if (instance == nullptr) return {};
    vststate::BridgeState state;
    for (int i = 0; i < kParamCount; ++i)
        state.values[static_cast<size_t>(i)] = instance->bridge.getParam(i);
    state.path = instance->bridge.subtitlePath();
    return vststate::serialize(state);
}

void applyState(Instance* instance, const vststate::BridgeState& state) {
    if (instance == nullptr) return;
    for (int i = 0; i < kParamCount; ++i)
        instance->bridge.setParam(i, state.values[static_cast<size_t>(i)]);
    // An unchanged path is not set again, so the companion sees no republication.
    if (state.path != instance->bridge.subtitlePath()) instance->bridge.setSubtitlePath(state.path);
    instance->announced = false;
}
