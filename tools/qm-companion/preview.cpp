/*
 * Draws one preview picture and writes it as a PNG. The background comes from the hub segment, a
 * PNG file or nothing; an optional JSON file is turned into a PreviewScene holding the track view
 * and the subtitle layers, and composeCpuFrame puts both together. The scene is built in a fixed
 * order, because the playhead and span decide the view, the layout decides which tracks get peaks,
 * and the labels need both. Bad input throws a ToolError naming its source, or a usage error for
 * the command line.
 */
#include "qm-companion/preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/host_api.h"
#include "common/png_io.h"
#include "qm-companion/companion_cli.h"
#include "render/line_layout.h"
#include "render/subtitle_self_draw.h"
#include "render/text_raster.h"
#include "subtitles/cue_lookup.h"
#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

namespace companion {
namespace {

using cli::ToolError;
using nlohmann::json;

// Synthetic peaks use this rate both for their first column and for their count, so the two stay
// in step.
constexpr double kPeakColumnsPerSecond = 30.0;
// Applied twice in rasterLines, to the lines split from the text and again after wrapping.
constexpr std::size_t kMaxSubtitleLines = 8;

// The companion runs inside REAPER and converts region colours with the
// host's functions; on its own it answers them itself, in the native form of
// REAPER on Linux (red in the low byte) with the "colour set" flag.
constexpr int kColorSetFlag = 0x1000000;

// Each part is masked to 8 bits: 255, 136, 0 becomes 0x0088FF. Values outside 0 to 255 wrap
// instead of spilling into the next part.
int colorToNative(int r, int g, int b) {
    return (r & 0xff) | (g & 0xff) << 8 | (b & 0xff) << 16;
}

void colorFromNative(int color, int* r, int* g, int* b) {
    *r = color & 0xff;
    *g = color >> 8 & 0xff;
    *b = color >> 16 & 0xff;
}

// Any other name, a null one included, answers null, the host's way of saying that it has no such
// function.
void* previewGetFunc(const char* name) {
    const std::string wanted = name != nullptr ? name : "";
    if (wanted == "ColorToNative") return reinterpret_cast<void*>(&colorToNative);
    if (wanted == "ColorFromNative") return reinterpret_cast<void*>(&colorFromNative);
    return nullptr;
}

// The host's callback as far as the compositor asks it: function lookup only.
VstIntPtr previewHostCallback(AEffect*, VstInt32 opcode, VstInt32 index, VstIntPtr, void* ptr,
                              float) {
    if (opcode != kReaperExtOpcode || index != kReaperGetFuncIndex) return 0;
    return reinterpret_cast<VstIntPtr>(previewGetFunc(static_cast<const char*>(ptr)));
}

// Being noreturn, it lets the callers carry on after a failed check without an else. The source
// may be the JSON file or the subtitle file it names.
[[noreturn]] void badContent(const std::string& source, const std::string& what) {
    throw ToolError{cli::kExitFailure, "'" + source + "': " + what};
}

// What the preview accepts from its JSON file. Beyond these the picture
// shows nothing more, while memory and arithmetic would run out of range.
constexpr double kMaxViewSpan = 86400.0;  // seconds: 24 hours
constexpr double kMaxTime = 1e9;          // seconds either side of 0: about 31 years
constexpr double kMaxGain = 100.0;
constexpr double kMaxPeak = 1e6;
// Also bounds the synthetic seed, so both convert to int without overflow.
constexpr double kMaxColumn = 1e9;  // column numbers, well inside the int range
constexpr int kMaxFontPx = 8192;

std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A number field of the JSON file, refused naming the field when it is not a
// finite number from lo to hi.
double numberField(const json& value, const std::string& field, const std::string& source,
                   double lo, double hi) {
    // The type is checked first so that the message can name the field; the conversion would
    // otherwise throw a JSON error without it.
    if (!value.is_number())
        badContent(source, "\"" + field + "\" must be a number, not " + value.dump());
    const double x = value.get<double>();
    // NaN fails both comparisons and would slip through them, hence the separate test for a finite
    // number. Both limits are themselves allowed.
    if (!std::isfinite(x) || x < lo || x > hi) {
        badContent(source, "\"" + field + "\" is " + value.dump() + "; it must lie from " +
                               shortNumber(lo) + " to " + shortNumber(hi));
    }
    return x;
}

double timeField(const json& value, const std::string& field, const std::string& source) {
    return numberField(value, field, source, -kMaxTime, kMaxTime);
}

int wholeField(const json& value, const std::string& field, const std::string& source, double lo,
               double hi) {
    const double x = numberField(value, field, source, lo, hi);
    if (x != std::floor(x))
        badContent(source, "\"" + field + "\" must be a whole number, not " + value.dump());
    // The cast relies on the callers passing limits within the int range.
    return static_cast<int>(x);
}

// The member `key` of `object` checked as above, or `fallback` when absent.
double timeOr(const json& object, const char* key, const std::string& field,
              const std::string& source, double fallback) {
    // Only a missing key takes the fallback. A key that is present with null is refused as not a
    // number.
    return object.contains(key) ? timeField(object.at(key), field, source) : fallback;
}

// "#rrggbb" as a host colour; 0 (no colour) for an absent value.
int hostColorFrom(const json& value, const std::string& source) {
    if (value.is_null()) return 0;
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    unsigned rgb = 0;
    int used = 0;
    // The %n count shows how far the scan got: \"#12fg00\" stops at the g with 3 characters used,
    // not 6, and is refused.
    if (text.size() != 7 || text[0] != '#' ||
        std::sscanf(text.c_str() + 1, "%6x%n", &rgb, &used) != 1 || used != 6) {
        badContent(source, "colour " + value.dump() + " is not of the form \"#rrggbb\"");
    }
    // \"#ff8800\" gives 0x10088FF. The flag also keeps \"#000000\" apart from the 0 that stands
    // for no colour.
    return colorToNative(static_cast<int>(rgb >> 16), static_cast<int>(rgb >> 8 & 0xff),
                         static_cast<int>(rgb & 0xff)) |
           kColorSetFlag;
}

// A well-mixed value in [0, 1) for a column and a seed.
double noise(long long column, int seed) {
    // The arithmetic is unsigned, so negative columns and seeds wrap in a defined way. The result
    // depends on nothing but the two arguments, so the same file draws the same wave each time.
    std::uint64_t x = static_cast<std::uint64_t>(column) * 0x9E3779B97F4A7C15ull +
                      static_cast<std::uint64_t>(seed) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // stays below 1.
    return static_cast<double>(x >> 11) / 9007199254740992.0;
}

// Made-up but plausible peaks: "speech" comes in phrases of syllables with
// pauses, "music" is steady with a slow swell, "tone" is flat.
trackview::PeakColumn syntheticPeak(const std::string& kind, long long c, int seed) {
    const double n = noise(c, seed);
    const double t = static_cast<double>(c);
    double level = 0.0;
    // The level is a function of the absolute column, so moving the view slides along the same
    // wave. At 30 columns a second a speech phrase cycle lasts about 11 seconds and a syllable
    // cycle about 0.9. A phrase value below -0.35 is a pause with faint noise; above it the
    // syllable factor runs from about 0.33 to 0.8.
    if (kind == "speech") {
        const double phrase = std::sin(t * 0.019 + seed * 2.1);
        const double syllable = std::max(0.0, std::sin(t * 0.23 + seed));
        level = phrase < -0.35 ? 0.02 * n : syllable * (0.45 + 0.35 * phrase) + 0.08 * n;
    } else if (kind == "music") {
        level = 0.42 + 0.18 * std::sin(t * 0.013 + seed) + 0.16 * n;
    } else {
        level = 0.3;
    }
    level = std::min(1.0, std::max(0.0, level));
    const float hi = static_cast<float>(level);
    // The low side is 80 to 95 % of the high one. Its noise is taken seven columns further on, so
    // it does not simply follow the noise already in the level.
    const float lo = static_cast<float>(-level * (0.8 + 0.15 * noise(c + 7, seed)));
    return {hi, lo, true};
}

// Peak columns from {"synthetic": KIND, "seed": N} (covering the view) or
// {"firstColumn": N, "columns": [[hi, lo] or null, ...]}.
void readPeaks(const json& peakDoc, const std::string& field, const std::string& source,
               double viewStart, double span, std::int32_t& firstColumn,
               std::vector<trackview::PeakColumn>& peaks) {
    // An absent peaks object leaves the row without columns and its first column as it was.
    if (peakDoc.is_null()) return;
    if (!peakDoc.is_object())
        badContent(source, "\"" + field + "\" must be an object, not " + peakDoc.dump());
    if (peakDoc.contains("synthetic")) {
        // A value that is not a string throws a JSON exception, which buildPreviewScene turns into
        // a message naming the file.
        const std::string kind = peakDoc.at("synthetic").get<std::string>();
        if (kind != "speech" && kind != "music" && kind != "tone") {
            badContent(source, "synthetic peaks are \"speech\", \"music\" or \"tone\", not \"" +
                                   kind + "\"");
        }
        const int seed = peakDoc.contains("seed") ? wholeField(peakDoc.at("seed"), field + ".seed",
                                                               source, -kMaxColumn, kMaxColumn)
                                                  : 1;
        // Starts one column before the view and adds three to the count, so that rounding leaves
        // no gap at either edge: a 20 second view gets 603 columns. The index is held to 2^30 and
        // the span to 86400 seconds, about 2.6 million columns, so the sum below fits an int.
        firstColumn = trackview::columnIndexForTime(viewStart, kPeakColumnsPerSecond) - 1;
        const int count = static_cast<int>(std::ceil(span * kPeakColumnsPerSecond)) + 3;
        for (int i = 0; i < count; ++i) peaks.push_back(syntheticPeak(kind, firstColumn + i, seed));
        return;
    }
    firstColumn = peakDoc.contains("firstColumn")
                      ? wholeField(peakDoc.at("firstColumn"), field + ".firstColumn", source,
                                   -kMaxColumn, kMaxColumn)
                      : 0;
    // Without \"synthetic\" the \"columns\" member is required; at() throws when it is missing.
    const json& columns = peakDoc.at("columns");
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const json& column = columns[i];
        if (column.is_null()) {
            // A null still takes a place, because entry i stands for column firstColumn + i.
            // Skipping it would shift the later peaks to the left.
            peaks.push_back({0.0f, 0.0f, false});
            continue;
        }
        const std::string at = field + ".columns[" + std::to_string(i) + "]";
        if (!column.is_array() || column.size() != 2)
            badContent(source, "\"" + at + "\" must be [hi, lo] or null, not " + column.dump());
        const double hi = numberField(column[0], at + "[0]", source, -kMaxPeak, kMaxPeak);
        const double lo = numberField(column[1], at + "[1]", source, -kMaxPeak, kMaxPeak);
        peaks.push_back({static_cast<float>(hi), static_cast<float>(lo), true});
    }
}

// Wraps with the same raster and font size that draw the lines, so the measured widths match the
// bitmaps. Lines without a usable bitmap are dropped, so the result may be shorter than the
// wrapped text, or empty.
std::vector<TextBitmap> rasterLines(ISubtitleRaster& raster, const std::string& text, int fontPx,
                                    int maxWidth) {
    std::vector<TextBitmap> out;
    const auto lines = wrapSubtitleLines(splitSubtitleLines(text, kMaxSubtitleLines), maxWidth,
                                         raster, fontPx, kMaxSubtitleLines);
    for (const std::string& line : lines) {
        TextBitmap bitmap = raster.rasterizeLine(line, fontPx);
        if (bitmap.usable()) out.push_back(std::move(bitmap));
    }
    return out;
}

// Bounded as the plug-in reads subtitle files.
std::string readWholeFile(const std::string& path) {
    std::string bytes;
    if (!readSubtitleFileBytes(path, bytes)) {
        throw ToolError{cli::kExitFailure, "cannot open subtitle file '" + path +
                                               "': check the path in the JSON file"};
    }
    return bytes;
}

// Main and next text at the playhead from the cues of a subtitle file.
void textsFromCues(const std::vector<SubtitleCue>& cues, double playhead, std::string& main,
                   std::string& next) {
    // When no cue covers the playhead, main keeps what the caller passed in; next likewise stays
    // as it is when no cue follows.
    if (const SubtitleCue* now = findCueAt(cues, playhead)) main = now->text;
    const NextCueInfo upcoming = pickNextCueInfo(cues, playhead, false);
    if (upcoming.cue != nullptr) {
        const std::string countdown = formatCountdown(upcoming.secondsUntil);
        // With a countdown the text becomes \"[countdown] text\"; an empty countdown leaves the
        // cue's text alone.
        next = countdown.empty() ? upcoming.cue->text : "[" + countdown + "] " + upcoming.cue->text;
    }
}

// Adds the ruler's clock texts, the track names and, when there are no tracks, the centred notice.
// Ruler labels carry their tick's time and an x of 0, while the others carry a real x and -1.0 in
// place of the time. The view's start, span, layout and rows must already be filled in.
void addLabels(PreviewScene& scene, ISubtitleRaster& raster) {
    TrackViewFrame& v = scene.view;
    const trackview::Layout& l = v.layout;
    const int fontPx = std::max(8, l.labelFontPx);
    for (const trackview::RulerTick& tick :
         trackview::rulerTicks(v.viewStart, v.viewSpan, l.ruler.x, l.ruler.w, 60)) {
        // formatClock shows negative times as \"0:00\", so these ticks would all read like the
        // start of the project.
        if (tick.time < 0) continue;
        TextBitmap text = raster.rasterizeLine(trackview::formatClock(tick.time), fontPx);
        if (!text.usable()) continue;
        // Centred in the ruler's height; a text taller than the ruler starts at its top edge. The
        // height is read here, before the bitmap is moved into the label.
        const int y = l.ruler.y + std::max(0, (l.ruler.h - text.height) / 2);
        v.labels.push_back({0, y, std::move(text), false, tick.time});
    }
    // The view keeps a row for every track in the file, but only the first rowCount have a place
    // in the layout.
    const int rows = std::min<int>(l.rowCount, static_cast<int>(v.rows.size()));
    for (int i = 0; i < rows; ++i) {
        const std::string& name = v.rows[static_cast<std::size_t>(i)].name;
        if (name.empty()) continue;
        TextBitmap text = raster.rasterizeLine(name, fontPx);
        if (text.usable()) v.labels.push_back({16, l.rowTop(i) + 3, std::move(text), true, -1.0});
    }
    // The notice is centred in the part of the panel below the ruler, and left out when the ruler
    // fills the panel.
    if (v.rows.empty() && l.panel.h > l.ruler.h) {
        TextBitmap text = raster.rasterizeLine(trackview::emptyStateText(), fontPx);
        if (text.usable()) {
            const int x = (l.panel.w - text.width) / 2;
            const int y = l.ruler.y + l.ruler.h + (l.panel.h - l.ruler.h - text.height) / 2;
            v.labels.push_back({x, y, std::move(text), false, -1.0});
        }
    }
}

// Tries up to 200 times with 10 ms pauses, about two seconds, before giving up. The three output
// values are set only when a frame was read.
std::vector<unsigned char> newestHubFrame(int& width, int& height, double& pts) {
    hub::HubReader reader;
    openHub(reader);
    unsigned seq = 0;
    hub::HubFrame frame;
    // A frame being written reads as busy; the writer finishes within a frame time.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (reader.readNewest(seq, frame)) {
            width = frame.width;
            height = frame.height;
            pts = frame.pts;
            return std::move(frame.rgba);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw ToolError{cli::kExitFailure,
                    "the hub segment holds no frame yet: play video in REAPER (or qm-host render) "
                    "with the plug-in on the video track, then try again"};
}

void parseSize(const std::string& text, int& w, int& h) {
    // The shared parser applies one range to both sides, so the lower height limit is tested
    // separately: 7680x4320 passes and 4320x7680 does not.
    if (!cli::parseSizeArgument(text, 16, 7680, w, h) || h > 4320) {
        usageError("--size takes WIDTHxHEIGHT between 16x16 and 7680x4320, not '" + text + "'");
    }
}

}  // namespace

// Fills a scene from the parsed JSON for an output of outW x outH. Missing optional members take
// defaults, and the fallback playhead is used when the file names none. Errors of the JSON library
// are caught at the end and reported against the source, while a ToolError passes through
// unchanged.
PreviewScene buildPreviewScene(const json& doc, const std::string& source, int outW, int outH,
                               double fallbackPlayhead) {
    if (!doc.is_object()) badContent(source, "the track view must be a JSON object");
    PreviewScene scene;
    TrackViewFrame& v = scene.view;
    try {
        v.enabled = doc.value("enabled", true);
        v.playhead = timeOr(doc, "playhead", "playhead", source, fallbackPlayhead);
        v.viewSpan = doc.contains("span")
                         ? numberField(doc.at("span"), "span", source, 0.0, kMaxViewSpan)
                         : 20.0;
        // numberField accepts its limits, so a span of exactly 0 gets this far and is refused
        // here.
        if (!(v.viewSpan > 0)) badContent(source, "\"span\" must be a positive number of seconds");
        // Needs the playhead and span read above: by default the playhead sits mid-view, so 30
        // with a span of 20 starts the view at 10 less, at 20.
        v.viewStart = timeOr(doc, "viewStart", "viewStart", source,
                             trackview::viewStartFor(v.playhead, v.viewSpan));
        v.waveGain =
            doc.contains("gain") ? numberField(doc.at("gain"), "gain", source, 0.0, kMaxGain) : 1.0;
        v.recActive = doc.value("recording", false);
        v.blinkOn = doc.value("blink", true);
        scene.backdrop = doc.value("backdrop", true);
        const double panelFraction =
            doc.contains("panelFraction")
                ? numberField(doc.at("panelFraction"), "panelFraction", source, 0.0, 1.0)
                : 0.4;

        const json tracks = doc.value("tracks", json::array());
        // The layout comes before the tracks because its rowCount decides which of them get peaks.
        v.layout = trackview::computeLayout(outW, outH, static_cast<int>(tracks.size()), 0.0,
                                            panelFraction);
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const json& t = tracks[i];
            TrackRow row;
            row.name = t.value("name", "");
            row.recArmed = t.value("recArmed", false);
            row.hasVideo = t.value("video", false);
            row.accent = t.value("accent", false);
            // Peaks cost memory by the view's length; only shown rows get them.
            if (static_cast<int>(i) < v.layout.rowCount) {
                const std::string field = "tracks[" + std::to_string(i) + "]";
                readPeaks(t.value("peaks", json()), field + ".peaks", source, v.viewStart,
                          v.viewSpan, row.firstColumn, row.peaks);
                readPeaks(t.value("secondPeaks", json()), field + ".secondPeaks", source,
                          v.viewStart, v.viewSpan, row.secondFirstColumn, row.secondPeaks);
            }
            v.rows.push_back(std::move(row));
        }
        const json regions = doc.value("regions", json::array());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const json& r = regions[i];
            const std::string field = "regions[" + std::to_string(i) + "]";
            trackview::MarkerDot dot;
            dot.start = timeField(r.at("start"), field + ".start", source);
            dot.end = timeField(r.at("end"), field + ".end", source);
            dot.isRegion = true;
            // Numbers count from 1 in file order, and markers below start again from 1 rather than
            // continuing after the regions.
            dot.number = static_cast<int>(i) + 1;
            dot.name = r.value("name", "");
            dot.color = hostColorFrom(r.value("color", json()), source);
            v.markers.push_back(dot);
        }
        const json markers = doc.value("markers", json::array());
        for (std::size_t i = 0; i < markers.size(); ++i) {
            const json& m = markers[i];
            trackview::MarkerDot dot;
            // A marker has no length, so both ends are the same time and isRegion keeps its
            // default.
            dot.start = dot.end =
                timeField(m.at("at"), "markers[" + std::to_string(i) + "].at", source);
            dot.number = static_cast<int>(i) + 1;
            dot.name = m.value("name", "");
            v.markers.push_back(dot);
        }

        std::vector<trackview::TimeSpan> spans;
        const json spanDoc = doc.value("subtitleSpans", json::array());
        for (std::size_t i = 0; i < spanDoc.size(); ++i) {
            const std::string field = "subtitleSpans[" + std::to_string(i) + "]";
            spans.push_back({timeField(spanDoc[i].at("start"), field + ".start", source),
                             timeField(spanDoc[i].at("end"), field + ".end", source)});
        }
        std::string mainText;
        std::string nextText;
        const json subtitle = doc.value("subtitle", json::object());
        if (subtitle.contains("file")) {
            // A relative path is taken from the JSON file's folder, as its author sees it.
            std::string file = subtitle.at("file").get<std::string>();
            // With the source \"samples/a.json\", \"b.srt\" becomes \"samples/b.srt\". A source
            // without a slash leaves the name relative to the working directory, which is the JSON
            // file's own folder then.
            const auto slash = source.rfind('/');
            if (!file.empty() && file[0] != '/' && slash != std::string::npos)
                file = source.substr(0, slash + 1) + file;
            const std::vector<SubtitleCue> cues = parseSubtitleFile(readWholeFile(file));
            if (cues.empty()) badContent(file, "no subtitles could be read from this file");
            // All cues of the file count as spans, next to those listed in the JSON; the view cuts
            // them down later.
            for (const SubtitleCue& cue : cues) spans.push_back({cue.start, cue.end});
            textsFromCues(cues, v.playhead, mainText, nextText);
        }
        // Texts given in the JSON win over those found in the cue file, even when they are empty
        // strings.
        mainText = subtitle.value("main", mainText);
        nextText = subtitle.value("next", nextText);
        // The intersection walks spans in order of start and stops at the
        // first past the view: the file's own and the listed ones, merged.
        std::stable_sort(spans.begin(), spans.end(),
                         [](const trackview::TimeSpan& a, const trackview::TimeSpan& b) {
                             return a.start < b.start;
                         });
        v.subtitleSpans =
            trackview::intersectSubtitleSpans(spans, v.viewStart, v.viewStart + v.viewSpan);

        const std::unique_ptr<ISubtitleRaster> raster = createPlatformRaster();
        if (!raster) throw ToolError{cli::kExitFailure, "no text raster on this system"};
        // With the track view switched off the video has the full output height, so the subtitles
        // are sized for that instead of the part above the panel.
        const int videoH = v.enabled ? v.layout.video.h : outH;
        auto fontPx = [&](const char* key, int fallback) {
            return subtitle.contains(key)
                       ? wholeField(subtitle.at(key), std::string("subtitle.") + key, source, 1,
                                    kMaxFontPx)
                       : fallback;
        };
        const int mainPx = drawnTextPx(fontPx("fontPx", 36), videoH);
        const int nextPx = drawnTextPx(fontPx("nextFontPx", 24), videoH);
        // Nine tenths of the width, so 1280 wraps at 1152 pixels.
        const int wrapWidth = outW * 9 / 10;
        scene.layers.main = rasterLines(*raster, mainText, mainPx, wrapWidth);
        scene.layers.next = rasterLines(*raster, nextText, nextPx, wrapWidth);
        // Comes last because it reads the finished view, layout and rows.
        addLabels(scene, *raster);
    } catch (const json::exception& error) {
        badContent(source, std::string("unexpected content: ") + error.what());
    }
    return scene;
}

int runPreview(int argc, char** argv) {
    std::string out;
    std::string framePng;
    std::string trackViewFile;
    bool fromHub = false;
    int outW = 1280;
    int outH = 720;
    // The options start at index 2, after the program name and the command.
    for (int i = 2; i < argc; ++i) {
        // Copied before value() moves i on, so a message about a missing value still names the
        // option.
        const std::string option = argv[i];
        // Takes the next argument and advances i, so the loop does not see the value as an option.
        // Whatever follows is taken, even if it starts with a dash.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "-o") {
            out = value();
        } else if (option == "--size") {
            parseSize(value(), outW, outH);
        } else if (option == "--from-hub") {
            fromHub = true;
        } else if (option == "--frame") {
            framePng = value();
        } else if (option == "--track-view") {
            trackViewFile = value();
        } else {
            usageError("unknown option '" + option + "' for 'preview'");
        }
    }
    if (out.empty()) usageError("'preview' needs -o OUT.png");
    if (fromHub && !framePng.empty()) usageError("--from-hub and --frame exclude each other");

    // Stays empty with sides of 0 when neither --from-hub nor --frame is given; the compositor
    // then gets a null picture.
    std::vector<unsigned char> source;
    int sourceW = 0, sourceH = 0;
    double framePts = 0.0;
    std::string error;
    if (fromHub) {
        source = newestHubFrame(sourceW, sourceH, framePts);
    } else if (!framePng.empty() && !pngio::readRgba(framePng, sourceW, sourceH, source, error)) {
        throw ToolError{cli::kExitFailure, error};
    }

    PreviewScene scene;
    if (!trackViewFile.empty()) {
        std::ifstream in(trackViewFile, std::ios::binary);
        if (!in) {
            throw ToolError{cli::kExitFailure,
                            "cannot open track view file '" + trackViewFile + "': check the path"};
        }
        // Parsing without exceptions returns a discarded value on bad syntax, so the message can
        // point to the sample file.
        const json doc = json::parse(in, nullptr, false);
        if (doc.is_discarded()) {
            throw ToolError{cli::kExitFailure, "'" + trackViewFile +
                                                   "' is not valid JSON: fix it (see " +
                                                   "samples/track_view.json for the format)"};
        }
        installHostApi(&previewHostCallback);
        // framePts is the hub frame's time, and 0 for a PNG or no picture, so a file without a
        // playhead follows the captured frame.
        scene = buildPreviewScene(doc, trackViewFile, outW, outH, framePts);
    }

    // Without a track view file the scene is a default one: its layers are empty and the view is
    // passed as null.
    const ComposedFrame frame = composeCpuFrame(source.empty() ? nullptr : source.data(), sourceW,
                                                sourceH, outW, outH, scene.layers, scene.backdrop,
                                                trackViewFile.empty() ? nullptr : &scene.view);
    if (!pngio::writeRgba(out, frame.width, frame.height, frame.rgba.data(), error))
        throw ToolError{cli::kExitFailure, error};
    // The row count covers every track in the file, shown or not, while the spans are those left
    // after cutting to the view.
    std::printf("wrote %s (%dx%d, %zu rows, %zu regions and markers, %zu subtitle spans)\n",
                out.c_str(), frame.width, frame.height, scene.view.rows.size(),
                scene.view.markers.size(), scene.view.subtitleSpans.size());
    return 0;
}

}  // namespace companion
