#pragma once
// PNG files as 8-bit RGBA (straight alpha, rows top to bottom, no padding),
// for the command-line tools. Errors name the file and the reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pngio {

// Largest picture any tool decodes unless it asks for less.
constexpr int kMaxReadSide = 8192;
constexpr std::size_t kMaxReadBytes = std::size_t{kMaxReadSide} * kMaxReadSide * 4;

// The size is read from the header first: a picture wider than maxWidth,
// taller than maxHeight or over maxBytes decoded is refused, naming its size,
// before any pixel is decoded or memory is set aside for it. Only regular
// files are opened, so a FIFO named as the picture cannot hang the tool.
bool readRgba(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgba,
              std::string& error, int maxWidth = kMaxReadSide, int maxHeight = kMaxReadSide,
              std::size_t maxBytes = kMaxReadBytes);
bool writeRgba(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string& error);

}  // namespace pngio
