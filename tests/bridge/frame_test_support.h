#pragma once
// Pictures for the frame tests: video frames in the host's byte order and
// companion overlays, made so that a wrong byte shows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "standin/video_host.h"

namespace frametest {

// One frame rendered at t and given back to the host as REAPER does: its rows
// without padding, empty for no frame; `seen` gets the frame's address.
inline std::vector<std::uint8_t> renderFrame(standin::StandInProcessor* processor, double t,
                                             IVideoFrame** seen = nullptr) {
    IVideoFrame* out = processor->renderFrame(t, 25.0);
    if (seen != nullptr) *seen = out;
    if (out == nullptr) return {};
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < out->get_h(); ++y) {
        const auto* row =
            reinterpret_cast<const std::uint8_t*>(out->get_bits()) + y * out->get_rowspan();
        rows.insert(rows.end(), row, row + out->get_w() * 4);
    }
    out->Release();
    return rows;
}

// Every pixel B 10, G 20, R 30, A 40.
inline std::vector<std::uint8_t> picture(int w, int h) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = 10;
        bgra[i + 1] = 20;
        bgra[i + 2] = 30;
        bgra[i + 3] = 40;
    }
    return bgra;
}

// A picture whose every byte differs from its neighbours', so block means
// and swapped channels show.
inline std::vector<std::uint8_t> patterned(int w, int h) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
            p[1] = static_cast<std::uint8_t>(x * 13 + y * 29);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 5);
            p[3] = static_cast<std::uint8_t>(200 + (x + y) % 50);
        }
    }
    return bgra;
}

// An overlay with fully transparent margins and rows, and partly transparent pixels.
inline std::vector<std::uint8_t> marginedOverlay(int w, int h, std::uint8_t tint) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0);
    for (int y = 1; y < h - 1; ++y) {
        if (y == h / 2) continue;  // a row with nothing in it
        for (int x = 2 + y % 3; x < w - 3; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 11 + tint);
            p[1] = static_cast<std::uint8_t>(y * 23);
            p[2] = tint;
            p[3] = static_cast<std::uint8_t>(x % 4 == 0 ? 0 : (x % 4 == 1 ? 255 : 40 * x + y));
        }
    }
    return rgba;
}

}  // namespace frametest
