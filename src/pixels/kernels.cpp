/*
 * Builds the table of pixel kernels by starting from the scalar forms and overwriting entries as
 * the processor's features allow. pixelKernels() does this once for the running processor, while
 * pixelKernelsFor() builds a table for whatever features it is given.
 */
#include "pixels/kernels.h"

namespace pixels {

namespace {

PixelKernels scalarKernels() {
    PixelKernels k{};
    k.swizzleCopy = &swizzleCopyScalar;
    // Entries without a scalar form stay null, so callers must test them before the call.
    k.swizzleCopyBlend = nullptr;
    k.fenceStreamingStores = &fenceStreamingStores;
    k.halveRows = &halveRowsScalar;
    k.addRowToSums = &addRowToSumsScalar;
    k.reduceBand = &reduceBandScalar;
    k.blendRow = &blendRowScalar;
    k.blendGreyRun = &blendGreyRunScalar;
    k.greyRunsPay = false;
    k.samePixelsRun = &samePixelsRunScalar;
    k.layLetters = &layLettersScalar;
    k.trimBare = &trimBareScalar;
    k.fillWords = nullptr;
    k.darkenRun = &darkenRunScalar;
    k.blendTextRow = &blendTextRowScalar;
    k.planBlocks = nullptr;
    k.scaleBlocks = nullptr;
    k.planWideBlocks = nullptr;
    k.scaleWideBlocks = nullptr;
    return k;
}

}  // namespace

// Order matters: wider forms come later and replace narrower ones, so with both AVX2 and AVX-512
// reported halveRows ends as the AVX-512 form.
PixelKernels pixelKernelsFor(const cpu::Features& f) {
    PixelKernels k = scalarKernels();
#if defined(__x86_64__)
    // SSE2 is every x86-64's.
    k.layLetters = &layLettersSse2;
    k.trimBare = &trimBareSse2;
    k.darkenRun = &darkenRunSse2;
    k.blendTextRow = &blendTextRowSse2;
    if (f.ssse3) {
        k.swizzleCopy = &swizzleCopySsse3;
        k.halveRows = &halveRowsSsse3;
        // Set together with scaleBlocks, so a caller finds both or neither.
        k.planBlocks = &videoBlocks;
        k.scaleBlocks = &scaleBlocksSsse3;
    }
    if (f.avx2) {
        k.swizzleCopy = &swizzleCopyAvx2;
        k.halveRows = &halveRowsAvx2;
    }
    if (f.avx2Fma) k.blendRow = &blendRowAvx2;
    if (f.avx2Fma && !f.avx512Fma) k.swizzleCopyBlend = &swizzleCopyBlendAvx2;
    if (f.avx512) {
        k.swizzleCopy = &swizzleCopyAvx512;
        k.halveRows = &halveRowsAvx512;
        k.addRowToSums = &addRowToSumsAvx512;
        k.reduceBand = &reduceBandAvx512;
        k.fillWords = &fillWordsAvx512;
        k.planWideBlocks = &videoBlocksWide;
        k.scaleWideBlocks = &scaleBlocksAvx512;
    }
    if (f.avx512Fma) {
        k.blendRow = &blendRowAvx512;
        k.samePixelsRun = &samePixelsRunAvx512;
    }
    if (f.avx512Vbmi) k.layLetters = &layLettersVbmi;
    // The lookup and its flag change together; a processor with one feature but not the other
    // keeps the scalar lookup and greyRunsPay false.
    if (f.avx512Fma && f.avx512Vbmi) {
        k.blendGreyRun = &blendGreyRunVbmi;
        k.greyRunsPay = true;
    }
#elif defined(__aarch64__)
    (void)f;
    k.swizzleCopy = &swizzleCopyNeon;
    k.halveRows = &halveRowsNeon;
    k.blendRow = &blendRowNeon;
#else
    (void)f;
#endif
    return k;
}

const PixelKernels& pixelKernels() {
    // A local static is initialised once even when several threads make the first call, and the
    // reference stays valid afterwards.
    static const PixelKernels chosen = pixelKernelsFor(cpu::features());
    return chosen;
}

}  // namespace pixels
