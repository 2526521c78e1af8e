/*
 * Reads and writes PNG files through libpng's simplified interface, always as 8-bit RGBA. Reading
 * opens the file itself, checks that it is a regular one, takes the size from the header and
 * compares it with the caller's limits before the pixel buffer is allocated. Failures return false
 * with the reason in the error string.
 */
#include "common/png_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pngio {

namespace {

// Null with `error` set for anything but a readable regular file.
FILE* openPicture(const std::string& path, std::string& error) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat could
    // tell what it is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read PNG '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    // Zeroed so that the message below can still test the mode when fstat itself fails.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read PNG '" + path +
                "': " + (S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close, after errno has been read.
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        error = "cannot read PNG '" + path + "': " + std::strerror(errno);
        ::close(fd);
    }
    return file;
}

// Rounds up, so a picture one byte over a 256 MiB limit is reported as 257 MiB and not as the
// limit itself.
std::string mib(std::size_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

}  // namespace

bool readRgba(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgba,
              std::string& error, int maxWidth, int maxHeight, std::size_t maxBytes) {
    FILE* file = openPicture(path, error);
    if (file == nullptr) return false;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // The simplified reader closes nothing it did not open: the file stays ours.
    const auto fail = [&](const std::string& message) {
        // The message argument is already a separate string by now, so freeing the image does not
        // disturb the libpng text copied into it.
        png_image_free(&image);
        std::fclose(file);
        error = message;
        return false;
    };
    if (!png_image_begin_read_from_stdio(&image, file))
        return fail("cannot read PNG '" + path + "': " + image.message);
    // Widened to size_t before multiplying, since the header's sides are 32-bit and their product
    // could wrap.
    const std::size_t decoded = std::size_t{image.width} * image.height * 4;
    if (image.width > static_cast<png_uint_32>(maxWidth) ||
        image.height > static_cast<png_uint_32>(maxHeight)) {
        return fail("'" + path + "' is " + std::to_string(image.width) + " x " +
                    std::to_string(image.height) + " pixels; this command takes at most " +
                    std::to_string(maxWidth) + " x " + std::to_string(maxHeight) +
                    ": scale the picture down first");
    }
    if (decoded > maxBytes) {
        return fail("'" + path + "' is " + std::to_string(image.width) + " x " +
                    std::to_string(image.height) + " pixels, " + mib(decoded) +
                    " decoded; this command takes at most " + mib(maxBytes) +
                    ": scale the picture down first");
    }
    // The format must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
    image.format = PNG_FORMAT_RGBA;
    rgba.assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 means tightly packed rows. If decoding fails here, rgba has already been
    // resized, while width and height keep the caller's values.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return fail("cannot decode PNG '" + path + "': " + image.message);
    png_image_free(&image);
    std::fclose(file);
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

// The caller's buffer must hold width * height * 4 bytes, packed without row padding.
bool writeRgba(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string& error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr)) {
        error = "cannot write PNG '" + path + "': " + image.message;
        return false;
    }
    return true;
}

}  // namespace pngio
