/*
 * Reads and writes PNG files as 8-bit RGBA through libpng's simplified API. Both functions return
 * false with a message in `error` on failure; reading sets `width` and `height` only on success.
 */
#include "common/png_io.h"

#include <png.h>

#include <cstring>

namespace pngio {

bool readRgba(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgba,
              std::string& error, int maxWidth, int maxHeight) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = "cannot read PNG '" + path + "': " + image.message;
        return false;
    }
    // The header alone gives the size, so an oversized picture is refused before its pixel buffer
    // is allocated.
    if (image.width > static_cast<png_uint_32>(maxWidth) ||
        image.height > static_cast<png_uint_32>(maxHeight)) {
        error = "'" + path + "' is " + std::to_string(image.width) + " x " +
                std::to_string(image.height) + " pixels; this command takes at most " +
                std::to_string(maxWidth) + " x " + std::to_string(maxHeight) +
                ": scale the picture down first";
        png_image_free(&image);
        return false;
    }
    // Set between the two read calls, this makes libpng convert any source format to four bytes a
    // pixel, and PNG_IMAGE_SIZE depends on it.
    image.format = PNG_FORMAT_RGBA;
    rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        error = "cannot decode PNG '" + path + "': " + image.message;
        png_image_free(&image);
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

bool writeRgba(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string& error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // Row stride 0 means tightly packed rows, so `rgba` must hold width * height * 4 bytes.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr)) {
        error = "cannot write PNG '" + path + "': " + image.message;
        return false;
    }
    return true;
}

}  // namespace pngio
