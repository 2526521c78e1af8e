// What the companion writes into the overlay region is untrusted: random
// header fields, then OverlayReader::read and blendOverlayIntoFrame on a frame
// of random size. Invariants: an accepted overlay has legal dimensions that fit
// the destination, and the blend touches no byte outside the frame's rows
// (row padding included) whatever x, y and the sizes are.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/hub_layout.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "hub/overlay_blend.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Segment {
    std::string name = "qm_fuzz_overlay_" + std::to_string(::getpid());
    hub::HubWriter writer;
    unsigned char* raw = nullptr;
    hub::OverlayReader reader;
    Segment() {
        ::shm_unlink(("/" + name).c_str());
        require(writer.open(name));
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
        raw = static_cast<unsigned char*>(
            ::mmap(nullptr, hub::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        require(raw != MAP_FAILED);
        require(reader.open(name));
        // The mappings keep the object; the name goes now, so that no run,
        // however it ends, leaves 13 MB behind.
        ::shm_unlink(("/" + name).c_str());
    }
};

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Segment* segment = new Segment();
    unsigned char* raw = segment->raw;

    // Header as a hostile peer might leave it. Sizes are kept small most of
    // the time so that the fuzzer stays fast; the rest are taken as given.
    const auto seq = take<std::uint32_t>(data, size);
    auto width = take<std::int32_t>(data, size);
    auto height = take<std::int32_t>(data, size);
    const auto x = take<std::int32_t>(data, size);
    const auto y = take<std::int32_t>(data, size);
    const auto spans = take<std::uint64_t>(data, size);
    const auto frameW = static_cast<int>(take<std::uint8_t>(data, size) % 80) + 1;
    const auto frameH = static_cast<int>(take<std::uint8_t>(data, size) % 50) + 1;
    const auto padding = static_cast<int>(take<std::uint8_t>(data, size) % 16);
    const auto destBytes = static_cast<unsigned long>(take<std::uint16_t>(data, size)) * 4;
    const auto opacityBits = take<std::uint32_t>(data, size);
    if ((seq & 0xF0000000u) == 0) {
        width = static_cast<std::int32_t>(static_cast<std::uint32_t>(width) % 90) - 2;
        height = static_cast<std::int32_t>(static_cast<std::uint32_t>(height) % 40) - 2;
    }
    std::memcpy(raw + hub::kOffOverlayWidth, &width, 4);
    std::memcpy(raw + hub::kOffOverlayHeight, &height, 4);
    std::memcpy(raw + hub::kOffOverlayX, &x, 4);
    std::memcpy(raw + hub::kOffOverlayY, &y, 4);
    std::memcpy(raw + hub::kOffSpanStart, &spans, 8);
    std::memcpy(raw + hub::kOffOverlayImage, data, size < 4096 ? size : 4096);
    std::memcpy(raw + hub::kOffOverlaySeq, &seq, 4);

    std::vector<unsigned char> dest(destBytes + 1);
    unsigned last = 0;
    int w = 0, h = 0, font = 0, ox = 0, oy = 0;
    double start = 0, end = 0;
    if (!segment->reader.read(last, dest.data(), destBytes, w, h, start, end, font, ox, oy))
        return 0;
    require(w >= 1 && w <= 1920 && h >= 1 && h <= 720);
    require(static_cast<unsigned long>(w) * static_cast<unsigned long>(h) * 4 <= destBytes);
    require(last == seq && (seq & 1u) == 0);

    const int stride = frameW * 4 + padding;
    std::vector<unsigned char> frame(static_cast<std::size_t>(stride) * frameH, 0xA5);
    float opacity;
    std::memcpy(&opacity, &opacityBits, 4);
    blendOverlayIntoFrame(frame.data(), frameW, frameH, stride, dest.data(), w, h, ox, oy, opacity);
    for (int row = 0; row < frameH; ++row) {
        for (int b = frameW * 4; b < stride; ++b)
            require(frame[static_cast<std::size_t>(row) * stride + b] == 0xA5);
    }
    return 0;
}
