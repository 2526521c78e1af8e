// No text library is built for this target: the overlay builder's tests
// hand it a raster of their own, and a builder left to find one reports none.
#include "render/text_raster.h"

std::unique_ptr<ISubtitleRaster> createPlatformRaster() {
    return nullptr;
}
