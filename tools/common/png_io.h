#pragma once
// PNG files as 8-bit RGBA (straight alpha, rows top to bottom, no padding),
// for the command-line tools. Errors name the file and the reason.

#include <cstdint>
#include <string>
#include <vector>

namespace pngio {

bool readRgba(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgba,
              std::string& error);
bool writeRgba(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string& error);

}  // namespace pngio
