#pragma once
// PNG files as 8-bit RGBA (straight alpha, rows top to bottom, no padding),
// for the command-line tools. Errors name the file and the reason.

#include <cstdint>
#include <string>
#include <vector>

namespace pngio {

// Largest picture any tool decodes unless it asks for less.
constexpr int kMaxReadSide = 8192;

// The size is read from the header first: a picture wider than maxWidth or
// taller than maxHeight is refused, naming both sizes, before any pixel is
// decoded or memory is set aside for it.
bool readRgba(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgba,
              std::string& error, int maxWidth = kMaxReadSide, int maxHeight = kMaxReadSide);
bool writeRgba(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string& error);

}  // namespace pngio
