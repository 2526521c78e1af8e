#pragma once
// The fonts of the Linux raster: the file fontconfig finds for "Helvetica"
// (the primary font), and, character by character, a font for what the
// primary lacks; FreeType and HarfBuzz faces opened once per file and size,
// with the OpenType check that says whether a font's words may be shaped
// alone.
//
// Not thread-safe: its owner (the raster) calls it from any thread, one call
// at a time, under the raster's lock. The faces and file names handed out
// stay owned here: a face until dropFacesWhenFull() drops them all, a file
// name for this object's life. Whoever keeps pointers to faces (shaped
// glyphs) drops them when the faces go.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ftraster {

struct Face {
    std::uint32_t id = 0;  // unique for the raster's life: names the face in the glyph cache
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    bool wordsShapeAlone = false;  // spaceSeparatesWords
    double ascent = 0;             // pixels
    double descent = 0;            // pixels, positive
    double leading = 0;            // pixels
    // Style bits (kStyleItalic, kStyleBold) this face lacks and has drawn by
    // slanting or emboldening its outlines; the emboldening widens every
    // advance by emboldenStrength (26.6 pixels).
    std::uint8_t synthetic = 0;
    long emboldenStrength = 0;
    // Centres (pixels above the baseline) and thicknesses of the font's own
    // underline and strike-through.
    double underlineCentre = 0;
    double underlineThickness = 1;
    double strikeCentre = 0;
    double strikeThickness = 1;
    ~Face() {
        if (hb != nullptr) hb_font_destroy(hb);
        if (ft != nullptr) FT_Done_Face(ft);
    }
};

class FontFallback {
public:
    // Takes over `library`, released with the faces when this goes.
    // `shapeWordsAlone` false leaves every face's wordsShapeAlone false.
    FontFallback(FT_Library library, std::string primaryFile, bool shapeWordsAlone);
    ~FontFallback();
    FontFallback(const FontFallback&) = delete;
    FontFallback& operator=(const FontFallback&) = delete;

    const std::string& primaryFile() const { return primaryFile_; }

    // The face of this file at this size, opened now or kept; null when the
    // file does not load as a font. `synthetic` as Face::synthetic.
    const Face* face(const std::string& file, int px, std::uint8_t synthetic = 0);

    // A font file and the style bits its outlines must be given.
    struct Source {
        std::string file;
        std::uint8_t synthetic = 0;
    };
    // The source for a character in a style (kStyleItalic | kStyleBold,
    // not 0): the primary font's face of that style, else another font's
    // face of that style that has the character, else the plain font for
    // the character, transformed.
    const Source& styledSourceFor(std::uint32_t cp, int px, std::uint8_t style) {
        // Indexed as fileFor's answers are.
        if ((style & 3) == 0) return lookUpStyledSourceFor(cp, px, style);
        std::vector<const Source*>& index = styledByIndex_[(style & 3) - 1];
        if (cp < kIndexedCodePoints && !index.empty() && index[cp] != nullptr) return *index[cp];
        const Source& source = lookUpStyledSourceFor(cp, px, style);
        if (cp < kIndexedCodePoints) {
            if (index.empty()) index.assign(kIndexedCodePoints, nullptr);
            index[cp] = &source;  // map nodes stay put, and none is erased
        }
        return source;
    }
    // The primary font's face of a style (0 for plain): whose underline and
    // strike-through a run in that style follows.
    const Face* styleFace(std::uint8_t style, int px);

    // The file of a font that has the code point, preferring the primary.
    // Answers for the first code points (every alphabet a subtitle is
    // likely to use) are looked up by index: a line asks for each of its
    // characters.
    const std::string& fileFor(std::uint32_t cp, int px) {
        if (cp < kIndexedCodePoints && !fileByIndex_.empty() && fileByIndex_[cp] != nullptr)
            return *fileByIndex_[cp];
        const std::string& file = lookUpFileFor(cp, px);
        if (cp < kIndexedCodePoints) {
            if (fileByIndex_.empty()) fileByIndex_.assign(kIndexedCodePoints, nullptr);
            fileByIndex_[cp] = &file;  // map nodes stay put, and none is erased
        }
        return file;
    }

    // Drops every face once the kept ones reach their bound; true when it did.
    bool dropFacesWhenFull();

private:
    const std::string& lookUpFileFor(std::uint32_t cp, int px);

    FT_Library library_;
    std::string primaryFile_;
    bool shapeWordsAlone_;
    // A font file's bytes and HarfBuzz face, read once for every size: a new
    // size on the drawing thread then reads no file. Outlive the faces.
    struct FontFile {
        hb_blob_t* blob = nullptr;
        hb_face_t* hb = nullptr;
        ~FontFile() {
            if (hb != nullptr) hb_face_destroy(hb);
            if (blob != nullptr) hb_blob_destroy(blob);
        }
    };
    const FontFile* fontFile(const std::string& file);
    std::map<std::string, std::unique_ptr<FontFile>> files_;
    std::map<std::string, bool> spaceSeparates_;  // by font file
    std::map<std::tuple<std::string, int, std::uint8_t>, std::unique_ptr<Face>> faces_;
    std::uint32_t faceIds_ = 0;
    std::map<std::uint32_t, std::string> fallback_;
    static constexpr std::uint32_t kIndexedCodePoints = 0x3000;
    std::vector<const std::string*> fileByIndex_;  // into fallback_
    const Source& stylePrimary(std::uint8_t style);
    struct FileStyle {
        std::string family;
        std::uint8_t styles = 0;  // kStyleItalic, kStyleBold
    };
    const FileStyle& fileStyle(const std::string& file);
    std::uint8_t lacks(const std::string& file, std::uint8_t style);
    std::map<std::string, FileStyle> fileStyles_;
    std::array<std::unique_ptr<Source>, 4> stylePrimary_;
    const Source& lookUpStyledSourceFor(std::uint32_t cp, int px, std::uint8_t style);
    std::map<std::pair<std::uint32_t, std::uint8_t>, Source> styledFallback_;
    std::array<std::vector<const Source*>, 3> styledByIndex_;  // into styledFallback_
};

// Font files read so far by every raster in the process (tests).
std::uint64_t fontFilesReadForTesting();

// The file fontconfig matches for "Helvetica" among scalable fonts, or empty.
// fontconfig must have been initialised.
std::string primaryFontFile();

// Whether text either side of a space shapes the same alone as together: no
// substitution or positioning of the font involves its space glyph (none
// matches glyphs by class, where the space may fall in class 0), and it has
// none of the tables HarfBuzz or Graphite apply outside those lookups.
bool spaceSeparatesWords(hb_font_t* font);

}  // namespace ftraster
