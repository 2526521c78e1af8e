// qm-subs: a subtitle file as the plug-in sees it.
//
//   qm-subs cues FILE                     the cues as JSON, sorted as the plug-in holds them
//   qm-subs at FILE SECONDS [--no-freeze] current, showing and next cues at a time, countdown
//   qm-subs set-text FILE INDEX TEXT      replace one cue's text, never over another writer's edit
//   qm-subs regions FILE                  the project regions "Convert subs to regions" would make
//   qm-subs render FILE SECONDS --size WxH [options] -o OUT.png
//                                         the plug-in's subtitle overlay on a test picture
//                                         or, with --frame IMAGE.png, on the user's own
//
// Exit status: 0 done, 1 a problem with the file, 2 a usage error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/cli.h"
#include "common/picture_scale.h"
#include "common/png_io.h"
#include "host/plugin_params.h"
#include "hub/overlay_blend.h"
#include "qm-subs/set_text.h"
#include "regions/cue_regions.h"
#include "render/subtitle_self_draw.h"
#include "subtitles/cue_lookup.h"
#include "subtitles/decode.h"
#include "subtitles/file_cache.h"
#include "subtitles/text_helpers.h"
#include "subtitles/write_back.h"

namespace {

using cli::ToolError;
using qmsubs::errnoText;
using qmsubs::refuseFolder;
constexpr int kExitFile = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;

// Declared noreturn because callers lean on it: parseSeconds() goes on to return a value only
// valid input can give, and run() ends in this call with no return after it.
[[noreturn]] void usageError(const std::string& message) {
    cli::usageError("qm-subs", message);
}

// The stream is the caller's choice: asked-for help goes to stdout with status 0, while a bare
// `qm-subs` gets the same text on stderr with status 2, so that a script reading stdout never
// takes it for JSON.
void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: qm-subs cues FILE\n"
        "       qm-subs at FILE SECONDS [--no-freeze]\n"
        "       qm-subs regions FILE\n"
        "       qm-subs render FILE SECONDS --size WxH [--next] [--countdown] [--no-freeze]\n"
        "                      [--no-backdrop] [--main-px N] [--next-px N] [--frame IMAGE.png]\n"
        "                      -o OUT.png\n"
        "       qm-subs set-text FILE INDEX TEXT\n"
        "FILE is SubRip (.srt), Advanced SubStation (.ass/.ssa) or WebVTT (.vtt), in UTF-8,\n"
        "UTF-16 or Windows-1251, read exactly as the plug-in reads it.\n"
        "  cues      print the cues as JSON (index, start, end, actor, text), sorted by start;\n"
        "            styles (italic, bold, underline, strike runs of the text, as byte offsets)\n"
        "            and placement (keypad anchor, \\pos point) only where the file sets them\n"
        "  at        print the cue showing at SECONDS (current), every cue on then (showing),\n"
        "            the next one and the countdown, with \"Freeze next sub\" on as the\n"
        "            plug-in starts (--no-freeze: off)\n"
        "  regions   print the regions \"Convert subs to regions\" would make, as JSON\n"
        "  render    draw the plug-in's subtitle overlay at SECONDS on a test picture (PNG);\n"
        "            --frame draws it over IMAGE.png instead, stretched to fill WxH exactly as\n"
        "            REAPER shows a video of that size (up to 16384 px a side, 256 MiB decoded)\n"
        "  set-text  replace the text of cue INDEX (as 'cues' numbers them), changing no other\n"
        "            byte of the file and never writing over a change another program made\n"
        "            after it was read\n"
        "Exit status: 0 done, 1 a problem with the file, 2 a usage error.\n");
}

struct PluginRead {
    std::string bytes;
    bool cut = false;  // only the whole lines within the plug-in's bound were kept
};

// Bytes as the plug-in reads them (whole lines within 8 MiB).
PluginRead readForPlugin(const std::string& path) {
    // Comes before the read because it also turns away devices and FIFOs. It reports a missing
    // path itself, so the error below is left for files that exist but cannot be read, such as one
    // without read permission.
    refuseFolder(path);
    PluginRead read;
    if (!readSubtitleFileBytes(path, read.bytes, read.cut)) {
        throw ToolError{kExitFile, "cannot read '" + path + "': " + errnoText()};
    }
    return read;
}

// Throws instead of returning an empty list, so every command below can count on at least one cue.
// `report` governs only the encoding and format summary; the note about a cut file is printed
// either way, since it means later cues are absent from the result. Both go to stderr, which keeps
// stdout pure JSON.
std::vector<SubtitleCue> cuesOf(const std::string& path, const PluginRead& read, bool report) {
    const SubtitleFormatInfo info = detectSubtitleFormat(read.bytes);
    std::vector<SubtitleCue> cues = parseSubtitleFile(read.bytes);
    if (report) {
        std::fprintf(stderr, "qm-subs: %s: encoding %s, format %s, %zu cues\n", path.c_str(),
                     subtitleEncodingName(info.encoding), subtitleFormatName(info.format),
                     cues.size());
    }
    if (read.cut) {
        std::fprintf(stderr,
                     "qm-subs: %s: longer than the plug-in reads (%zu bytes); read up to the last "
                     "whole line within it, %zu cues\n",
                     path.c_str(), SubtitleFileCache::kMaxReadBytes, cues.size());
    }
    if (cues.empty()) {
        throw ToolError{kExitFile, "'" + path +
                                       "' holds no subtitle cues (expected SubRip timing lines "
                                       "'00:00:01,000 --> 00:00:02,000', ASS 'Dialogue:' events "
                                       "or a WebVTT file starting with 'WEBVTT')"};
    }
    return cues;
}

std::string dumpJson(const nlohmann::json& value) {
    // Cue text may hold byte sequences that are not strict UTF-8 (the decoder
    // accepts overlong forms); they are shown replaced, never rejected.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds one entry of the `cues` array. `styles` and `placement` are left out rather than set to
// null or empty, so a reader of the JSON must test for the key before using it.
nlohmann::json cueJson(const SubtitleCue& cue) {
    nlohmann::json j = {{"index", cue.index},
                        {"start", cue.start},
                        {"end", cue.end},
                        {"actor", cue.actor},
                        {"text", cue.text}};
    // Only what the script says beyond plain bottom-centre text, so that plain
    // files print as they always have.
    if (!cue.styles.empty()) {
        nlohmann::json spans = nlohmann::json::array();
        // One span may carry several flags, and they are listed in the order of these tests: a
        // bold italic run over the first five bytes prints as begin 0, end 5, flags ["italic",
        // "bold"].
        for (const StyleSpan& span : cue.styles) {
            nlohmann::json flags = nlohmann::json::array();
            if (span.flags & kStyleItalic) flags.push_back("italic");
            if (span.flags & kStyleBold) flags.push_back("bold");
            if (span.flags & kStyleUnderline) flags.push_back("underline");
            if (span.flags & kStyleStrike) flags.push_back("strike");
            spans.push_back({{"begin", span.begin}, {"end", span.end}, {"flags", flags}});
        }
        j["styles"] = spans;
    }
    if (!cue.placement.isDefault()) {
        nlohmann::json placement = {{"anchor", cue.placement.anchor}};
        // The point is given in the script's own resolution, so the two are printed together:
        // (960, 540) is the centre of a 1920x1080 script but lies right of and below the centre of
        // a 1280x720 one.
        if (cue.placement.hasPos) {
            placement["pos"] = {cue.placement.posX, cue.placement.posY};
            placement["playRes"] = {cue.placement.playResX, cue.placement.playResY};
        }
        j["placement"] = placement;
    }
    return j;
}

// The array is in start order while `index` numbers the cues in file order, so the two differ when
// a file's cues are out of order. `set-text` takes the `index` value, not the position in this
// array.
int runCues(const std::string& path) {
    const std::vector<SubtitleCue> cues = cuesOf(path, readForPlugin(path), true);
    nlohmann::json out = nlohmann::json::array();
    for (const SubtitleCue& cue : cues) out.push_back(cueJson(cue));
    std::printf("%s\n", dumpJson(out).c_str());
    return 0;
}

// Accepts whatever strtod reads in full, so "1e2" is 100 and a negative time passes. "12.5s" fails
// because parsing stops at the "s". "nan" and "inf" are read in full, hence the isfinite test, and
// "1e999" is caught by ERANGE; errno is cleared first because strtod leaves an old value in place
// on success.
double parseSeconds(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value)) {
        usageError("SECONDS must be a number of seconds such as 12.5, not '" + text + "'");
    }
    return value;
}

int runRegions(const std::string& path) {
    const std::vector<SubtitleCue> cues = cuesOf(path, readForPlugin(path), true);
    // There is no project here to place the cues in, so each cue time stands unchanged as the
    // project time: a cue at 12.5 s gives a region at 12.5 s.
    const CueTimeMapping identity = [](double in, double& out) {
        out = in;
        return true;
    };
    nlohmann::json out = nlohmann::json::array();
    for (const CueRegion& r : buildCueRegions(cues, identity, kMaxCueRegions)) {
        out.push_back({{"start", r.start},
                       {"end", r.end},
                       {"name", r.name},
                       {"color", {r.red, r.green, r.blue}}});
    }
    std::printf("%s\n", dumpJson(out).c_str());
    return 0;
}

// Prints one JSON object for a single moment. `secondsUntil` is printed even when no cue follows,
// so a reader should look at `next` first: null there means the number says nothing, and
// `countdown` is then an empty string.
int runAt(const std::string& path, double seconds, bool freeze) {
    const std::vector<SubtitleCue> cues = cuesOf(path, readForPlugin(path), false);
    const SubtitleCue* current = findCueAt(cues, seconds);
    const NextCueInfo next = pickNextCueInfo(cues, seconds, freeze);
    nlohmann::json out;
    out["current"] = current ? nlohmann::json(current->index) : nlohmann::json(nullptr);
    std::vector<const SubtitleCue*> showing;
    cuesShowingAt(cues, seconds, showing);
    // Set to an array before the loop so that a moment with no cue on prints [] and the key is
    // present in every result.
    out["showing"] = nlohmann::json::array();
    for (const SubtitleCue* cue : showing) out["showing"].push_back(cue->index);
    out["next"] = next.cue ? nlohmann::json(next.cue->index) : nlohmann::json(nullptr);
    out["secondsUntil"] = next.secondsUntil;
    out["countdown"] = next.cue ? formatCountdown(next.secondsUntil) : std::string();
    std::printf("%s\n", dumpJson(out).c_str());
    return 0;
}

// A neutral picture in the host's byte order (blue, green, red, alpha): a grey
// ramp with colour bars, so that boxes and antialiasing are easy to judge.
std::vector<std::uint8_t> testPicture(int width, int height) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    static const std::uint8_t bars[7][3] = {{192, 192, 192}, {0, 192, 192}, {192, 192, 0},
                                            {0, 192, 0},     {192, 0, 192}, {0, 0, 192},
                                            {192, 0, 0}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            // The top third holds the seven bars, each listed as blue, green, red, so {0, 192,
            // 192} is yellow. At width 1280, x 182 gives 1274 / 1280 = 0 and x 183 gives 1281 /
            // 1280 = 1, where the second bar starts. A picture under 3 pixels high has no bars, as
            // height / 3 is 0.
            if (y < height / 3) {
                const auto* bar = bars[std::min(6, x * 7 / width)];
                p[0] = bar[0];
                p[1] = bar[1];
                p[2] = bar[2];
            } else {
                // Runs from 40 at the left edge to 200 at the right: at width 1280, x 639 gives 40
                // + 102240 / 1279 = 119. The max keeps a picture one pixel wide from dividing by
                // zero.
                p[0] = p[1] = p[2] =
                    static_cast<std::uint8_t>(40 + 160 * x / std::max(1, width - 1));
            }
            p[3] = 255;
        }
    }
    return bgra;
}

// Larger than any frame --size takes, so a still from a 4K or 8K master
// needs no resizing first.
constexpr int kMaxFrameSide = 16384;
// At four bytes a pixel this is 8192x8192 or 16384x4096, so an image cannot reach the side limit
// in both directions at once.
constexpr std::size_t kMaxFrameBytes = std::size_t{256} << 20;

// Stretches without keeping the proportions: a 1920x1080 still asked for at 1000x1000 comes out
// squeezed. A bad image is a problem with a file, so it ends with status 1, although it was named
// by an option.
std::vector<std::uint8_t> userPicture(const std::string& path, int width, int height) {
    int sourceW = 0, sourceH = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    if (!pngio::readRgba(path, sourceW, sourceH, rgba, error, kMaxFrameSide, kMaxFrameSide,
                         kMaxFrameBytes)) {
        throw ToolError{kExitFile, "--frame: " + error};
    }
    return pngio::stretchToBgraFrame(rgba.data(), sourceW, sourceH, width, height);
}

// Options are all checked before any file is opened; then the picture is made, the cues read, the
// overlay drawn and the PNG written. The PNG is written even when no overlay could be placed on
// it, so its presence alone does not mean success: the exit status does.
int runRender(int argc, char** argv) {
    if (argc < 4) usageError("'render' takes FILE SECONDS --size WxH [options] -o OUT.png");
    const std::string path = argv[2];
    const double seconds = parseSeconds(argv[3]);
    // Zero stands for "not given" in all four. That works because --size and both pixel options
    // refuse anything below 1.
    int width = 0, height = 0, mainPx = 0, nextPx = 0;
    bool next = false, countdown = false, freeze = true, backdrop = true;
    std::string output, framePng;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        // Moves `i` past the value, so the loop does not read it as the next option. Whatever
        // argument follows is taken, even one that begins with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(option + " needs a value");
            return argv[++i];
        };
        // The whole argument must be a number, so "48px" is refused. No errno test is needed:
        // strtol answers a number too large for it with LONG_MAX, which the upper bound of 240
        // turns away.
        auto pixels = [&](const std::string& text) {
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || v < 1 || v > 240)
                usageError(option + " takes 1 to 240 pixels, not '" + text + "'");
            return static_cast<int>(v);
        };
        if (option == "--size") {
            const std::string size = value();
            if (!cli::parseSizeArgument(size, 1, 8192, width, height)) {
                usageError("--size takes WxH up to 8192x8192, such as 1280x720, not '" + size +
                           "'");
            }
        } else if (option == "--next") {
            next = true;
        } else if (option == "--countdown") {
            countdown = true;
        } else if (option == "--no-freeze") {
            freeze = false;
        } else if (option == "--no-backdrop") {
            backdrop = false;
        } else if (option == "--main-px") {
            mainPx = pixels(value());
        } else if (option == "--next-px") {
            nextPx = pixels(value());
        } else if (option == "-o") {
            output = value();
        } else if (option == "--frame") {
            framePng = value();
        } else {
            usageError("unknown option '" + option + "' for 'render'");
        }
    }
    // Checked after the loop because options may come in any order; when one is repeated, the last
    // wins.
    if (width == 0) usageError("'render' needs --size WxH");
    if (output.empty()) usageError("'render' needs -o OUT.png");
    // The plug-in's initial "Font size" and "Next sub size", scaled as it scales them.
    if (mainPx == 0) mainPx = drawnTextPx(kInitialFontPx, height);
    // Follows from the picture height alone, not from --main-px: giving only --main-px leaves the
    // next cue's text at its default size.
    if (nextPx == 0) nextPx = drawnTextPx(kInitialNextFontPx, height);

    std::vector<std::uint8_t> frame =
        framePng.empty() ? testPicture(width, height) : userPicture(framePng, width, height);
    const std::vector<SubtitleCue> cues = cuesOf(path, readForPlugin(path), false);
    SubtitleSelfDraw drawer;
    std::vector<std::uint8_t> overlay;
    int ow = 0, oh = 0, ox = 0, oy = 0;
    // On success the overlay is `ow` by `oh` pixels with its place in the frame in `ox`, `oy`.
    // False covers several outcomes: no font, nothing to show at this time, or subtitles that do
    // not fit. The code below tells them apart, as each needs its own message and status.
    const bool drawn = drawer.buildFromCues(cues, seconds, mainPx, nextPx, next, freeze, countdown,
                                            backdrop, width, height, overlay, ow, oh, ox, oy);
    // Recognised by the exact wording of the drawer's error, so the two strings must change
    // together; otherwise a missing font would be reported as an empty moment or as text that does
    // not fit. Thrown before the PNG is written, so this failure leaves no output.
    if (!drawn && drawer.lastError() == "no platform raster") {
        throw ToolError{kExitFile,
                        "no font for \"Helvetica\" could be loaded (install fonts-urw-base35)"};
    }
    if (drawn)
        blendOverlayIntoFrame(frame.data(), width, height, width * 4, overlay.data(), ow, oh, ox,
                              oy, 1.0f);
    // Has to come after the blend, which works on the frame in the host's byte order, and before
    // writeRgba. Doing it earlier would swap red and blue under the overlay.
    for (std::size_t i = 0; i < frame.size(); i += 4) std::swap(frame[i], frame[i + 2]);  // to RGBA
    std::string error;
    if (!pngio::writeRgba(output, width, height, frame.data(), error))
        throw ToolError{kExitFile, error};
    if (drawn) {
        std::fprintf(stderr, "qm-subs: overlay %dx%d at (%d,%d), main %d px, next %d px -> %s\n",
                     ow, oh, ox, oy, mainPx, nextPx, output.c_str());
        // Lines left out are a note, not a failure: the overlay was drawn and the status stays 0.
        // The count is only a lower bound when moreLinesDropped() is true, hence "at least".
        if (drawer.droppedLines() > 0) {
            const SubtitleOverlayCap cap = subtitleOverlayCap(width, height);
            std::fprintf(stderr,
                         "qm-subs: %s%d line(s) left out: the subtitles are taller than a %dx%d "
                         "picture takes (a place's stack may be at most %dx%d); the next cue's "
                         "lines go first, then the current cue's last lines\n",
                         drawer.moreLinesDropped() ? "at least " : "", drawer.droppedLines(), width,
                         height, cap.width, cap.height);
        }
        return 0;
    }
    // Asks the question with the same `next` and `freeze` the drawer was given. If nothing is on
    // at 10 s and a cue follows at 12 s, the picture is rightly bare without --next, but with
    // --next and that cue picked, something should have been drawn and the error below applies.
    const bool cueShows = findCueAt(cues, seconds) != nullptr ||
                          (next && pickNextCueInfo(cues, seconds, freeze).cue != nullptr);
    if (!cueShows) {
        std::fprintf(stderr, "qm-subs: nothing to draw at %.3f s; wrote the bare picture to %s\n",
                     seconds, output.c_str());
        return 0;
    }
    throw ToolError{kExitFile, "a cue shows at " + std::to_string(seconds) +
                                   " s but its subtitles do not fit a " + std::to_string(width) +
                                   "x" + std::to_string(height) +
                                   " picture; wrote the bare picture to " + output +
                                   "; try a larger --size or a smaller --main-px"};
}

// Each branch checks argc before it touches argv, which counts from the program name: FILE is
// argv[2] for every command, and `cues FILE` makes argc 3.
int run(int argc, char** argv) {
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(stdout);
        return 0;
    }
    if (command == "cues") {
        if (argc != 3) usageError("'cues' takes one argument: FILE");
        return runCues(argv[2]);
    }
    if (command == "at") {
        if (argc < 4 || argc > 5) usageError("'at' takes FILE SECONDS [--no-freeze]");
        // "Freeze next sub" is on when the plug-in starts; --freeze is still taken.
        bool freeze = true;
        if (argc == 5) {
            if (std::strcmp(argv[4], "--no-freeze") == 0) {
                freeze = false;
            } else if (std::strcmp(argv[4], "--freeze") != 0) {
                usageError(std::string("unknown option '") + argv[4] + "'");
            }
        }
        // SECONDS is parsed before runAt() opens the file, so a malformed time is a usage error
        // with status 2 even when the file is missing too.
        return runAt(argv[2], parseSeconds(argv[3]), freeze);
    }
    if (command == "set-text") {
        // TEXT is a single argument, so text with spaces has to be quoted in the shell. INDEX and
        // TEXT go on as typed; runSetText() checks both before it reads the file.
        if (argc != 5) usageError("'set-text' takes FILE INDEX TEXT");
        return qmsubs::runSetText(argv[2], argv[3], argv[4]);
    }
    if (command == "render") return runRender(argc, argv);
    if (command == "regions") {
        if (argc != 3) usageError("'regions' takes one argument: FILE");
        return runRegions(argv[2]);
    }
    usageError("unknown command '" + command + "'");
}

}  // namespace

// The commands report failure by throwing ToolError and none of them catches it, so run() is
// called through runTool() and not directly.
int main(int argc, char** argv) {
    return cli::runTool("qm-subs", [&] { return run(argc, argv); });
}
