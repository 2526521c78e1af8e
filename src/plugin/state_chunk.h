#pragma once
// The settings as stored in the host's project: fifteen values and the
// subtitle path. Every byte of the format lives in users' project files.
//
// Host frame (little-endian):   int32 marker (1, ignored on read)
//                               int32 total length (8 + record length)
//                               record
// Record:  "QEZ", version 1, uint16 count c (5..15; written 15),
//          c float32 values in 0..1, uint16 path length L (<= 1024), L path bytes.
// A record may carry trailing bytes; they are ignored.

#include <array>
#include <cstdint>
#include <string>

#include "host/plugin_params.h"

struct Instance;

namespace vststate {

struct BridgeState {
    // Defaults a record with fewer than 15 values leaves for the rest. Index 1
    // (0.288) differs from a new bridge's 15/52 but gives the same 27 pixels.
    std::array<float, kParamCount> values = {
        1.0f, 0.288f,       1.0f,    1.0f,         0.0f, 0.0f, 1.0f / 52.0f, 1.0f,
        1.0f, 5.0f / 11.0f, 0.3125f, 1.0f / 19.0f, 1.0f, 1.0f, 0.0f,
    };
    std::string path;
};

constexpr std::size_t kMinRecordBytes = 28;  // five values and an empty path
constexpr std::size_t kFrameHeaderBytes = 8;

// The record for a state; empty only on an internal failure. Never throws.
std::string serialize(const BridgeState& state);
// True and `out` filled for an acceptable record; otherwise false and `out`
// untouched. Values are never clamped on reading: one out of range refuses all.
bool parse(const std::string& bytes, BridgeState& out);

// Host framing. frame() never throws (empty on failure). unframe() reads at
// most byteCount bytes from data and answers false for a frame that is shorter
// than its header or claims more bytes than the host gave.
std::string frame(const std::string& record);
bool unframe(const void* data, std::int64_t byteCount, std::string& record);

}  // namespace vststate

// The record of the instance's current settings.
std::string chunkOf(Instance* instance);
// Makes a parsed record the instance's settings and has the next idle pass
// announce all fifteen values again.
void applyState(Instance* instance, const vststate::BridgeState& state);
