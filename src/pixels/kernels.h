#pragma once
// The pixel kernels of every job behind one table, filled once from the one
// CPU detector: stages call through it and never choose an instruction set.
// Each job's forms and their contracts are in its own header (swizzle.h,
// shrink.h, blend.h, letters.h, preview.h). Entries marked "null:" are left
// empty where no form pays on this processor; the stage then goes its own way.

#include "base/cpu_features.h"
#include "pixels/blend.h"
#include "pixels/letters.h"
#include "pixels/preview.h"
#include "pixels/shrink.h"
#include "pixels/swizzle.h"

namespace pixels {

struct PixelKernels {
    // Swizzle and copy.
    SwizzleCopyFn swizzleCopy;
    // null: subtitles go over each row after it is copied. Blending while
    // copying pays where AVX2 and FMA are but not AVX-512, measured with the
    // companion's overlay, whose opaque spans are known; the plug-in's own
    // overlay blends faster after each row is copied. With AVX-512, copying
    // each row and then blending it with the AVX-512 row blend was faster at
    // either vector width.
    SwizzleCopyBlendFn swizzleCopyBlend;
    void (*fenceStreamingStores)();

    // Shrink.
    HalveRowsFn halveRows;
    AddRowToSumsFn addRowToSums;
    ReduceBandFn reduceBand;

    // Blend.
    BlendRowFn blendRow;
    BlendGreyRunFn blendGreyRun;
    // Whether blendGreyRun looks a run up faster than blendRow blends it
    // (byte permutes): elsewhere runs are best blended as pixels.
    bool greyRunsPay;
    SamePixelsRunFn samePixelsRun;

    // Letters.
    LayLettersFn layLetters;
    TrimBareFn trimBare;
    FillWordsFn fillWords;  // null: the C library's copy of a prepared row

    // Preview.
    DarkenRunFn darkenRun;
    BlendTextRowFn blendTextRow;
    PlanBlocksFn planBlocks;  // null with scaleBlocks: column by column
    ScaleBlocksFn scaleBlocks;
    PlanWideBlocksFn planWideBlocks;  // null with scaleWideBlocks: none
    ScaleWideBlocksFn scaleWideBlocks;
};

// This processor's table, filled on the first call.
const PixelKernels& pixelKernels();

// The table a processor of these features gets (on arm64 the NEON one,
// whatever they say): tests compare the levels through it.
PixelKernels pixelKernelsFor(const cpu::Features& features);

}  // namespace pixels
