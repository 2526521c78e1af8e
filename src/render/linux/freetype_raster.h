#pragma once
// The Linux text raster, as createPlatformRaster makes it (shapeWordsAlone
// true: words between spaces shaped alone and kept, where the font shapes
// them the same as whole runs) or shaping every run whole, which the tests
// hold the other against. The raster is the caller's; it keeps its fonts,
// shaping and drawn lines itself, and any thread may call it (one lock
// serialises calls). What it returns is the caller's, but a LineWidths must
// not outlive the raster.

#include <memory>
#include <string>

#include "render/text_raster.h"

// `primaryFile` stands for the font fontconfig finds for "Helvetica" when
// not empty.
std::unique_ptr<ISubtitleRaster> createFreeTypeRaster(bool shapeWordsAlone,
                                                      const std::string& primaryFile = {});

// Whether the font in this file shapes the text either side of a space the
// same alone as together, so that its words may be shaped alone.
bool fontShapesWordsAlone(const std::string& file);
