#include "qm-host/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logs.h"
#include "common/cli.h"
#include "host/plugin_params.h"
#include "qm-host/project_state.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Empty strings and zeros mean "not given", which runRender relies on when it looks for missing
// options. The parameter settings keep their command-line order, and for the subtitle source the
// last one counts.
struct RenderOptions {
    std::string plugin, in, out, subs, regions;
    int width = 0, height = 0;
    double fps = 0;
    std::vector<ParamSetting> params;
};

// Returns the exit status, so that a caller can report and leave in one statement; fail below does
// the same for problems that are not usage errors.
int usage(const std::string& message) {
    std::fprintf(stderr, "qm-host: %s\n  (run 'qm-host --help' for the commands)\n",
                 message.c_str());
    return kExitUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "qm-host: %s\n", message.c_str());
    return kExitFailure;
}

// A real path is quoted and the dash text is not, so a stream cannot be mistaken for a file of
// that name.
std::string nameOf(const std::string& path, const char* dash) {
    return path == "-" ? std::string(dash) : "'" + path + "'";
}

// Why the plug-in will show nothing from the subtitle file, or empty when it
// will find cues there: read and parsed as the plug-in reads it.
std::string subtitleProblem(const std::string& path) {
    // The kind of file is settled with stat before anything is opened, because opening a named
    // pipe can block until another process writes to it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a subtitle file";
    if (const char* kind = nonRegularFileKind(st.st_mode))
        return std::string("it is ") + kind + ", not a subtitle file";
    // Opened only to learn why it might fail: the reader below returns just true or false, while
    // errno tells a missing permission from other causes. O_NONBLOCK keeps the open from hanging
    // if the path has become a pipe since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    std::string bytes;
    if (!readSubtitleFileBytes(path, bytes)) return "it cannot be read";
    if (bytes.empty()) return "the file is empty";
    if (parseSubtitleFile(bytes).empty())
        return "no cues could be read from it (is it SubRip or Advanced SubStation?)";
    return {};
}

// Says on stderr when the plug-in will draw no subtitles from --subs.
void explainSubtitles(const RenderOptions& o, bool fileChosen) {
    // Only warns and never stops the run. The file and the source setting must agree: a chosen
    // source without a file and a file without the source each get their own message, and the
    // file's contents are examined only when both are present.
    if (o.subs.empty()) {
        if (fileChosen) {
            std::fprintf(stderr,
                         "qm-host: --param 4 chooses a subtitle file but no --subs FILE was "
                         "given; rendering without subtitles\n");
        }
        return;
    }
    if (!fileChosen) {
        std::fprintf(stderr,
                     "qm-host: --subs '%s' is not used: --param 4 below 0.5 keeps the project's "
                     "regions as the subtitle source\n",
                     o.subs.c_str());
        return;
    }
    const std::string problem = subtitleProblem(o.subs);
    if (!problem.empty()) {
        std::fprintf(stderr, "qm-host: no subtitles from --subs '%s': %s; rendering without them\n",
                     o.subs.c_str(), problem.c_str());
    }
}

// Fills the stand-in project from a JSON array of {"start", "end", "name"}.
bool loadRegions(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read regions from '" + path + "': " + std::strerror(errno);
        return false;
    }
    try {
        // Bad syntax, a missing key and a value of the wrong type all throw and end in the one
        // catch below. An entry such as {"start": 0.5, "end": 2.8} fails at "name", for instance.
        const nlohmann::json regions = nlohmann::json::parse(file);
        if (!regions.is_array()) throw std::runtime_error("the top level must be an array");
        standin::StandInProject& project = standin::StandInProject::instance();
        project.clear();
        for (const auto& r : regions) {
            project.addRegion(r.at("start").get<double>(), r.at("end").get<double>(),
                              r.at("name").get<std::string>());
        }
        // Reached only when every region was read, so a file that fails halfway is not installed.
        project.install();
        return true;
    } catch (const std::exception& e) {
        error = "'" + path + "' is not a regions file (" + e.what() +
                "); expected [{\"start\": 1.0, \"end\": 2.5, \"name\": \"text\"}, ...]";
        return false;
    }
}

// Opens --in after checking it can hold frames of this size; null with a message otherwise.
FILE* openInput(const RenderOptions& o, std::size_t frameBytes, std::string& error) {
    // Standard input is handed out without any size check, and the caller must not close it as it
    // would a file opened here.
    if (o.in == "-") return stdin;
    struct stat st {};
    if (::stat(o.in.c_str(), &st) != 0) {
        error = "cannot read frames from '" + o.in + "': " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "--in '" + o.in +
                "' is a folder: give a file of raw BGRA frames, or - for standard input";
        return nullptr;
    }
    // Only a regular file has a size worth testing; pipes and devices go through and are checked
    // as they are read. At 1280x720 a frame is 3686400 bytes, so a file of 5000000 is refused. An
    // empty file passes and gives zero frames.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) % frameBytes != 0) {
        error = "'" + o.in + "' holds " + std::to_string(st.st_size) +
                " bytes, not a whole number of " + std::to_string(o.width) + "x" +
                std::to_string(o.height) + " frames (" + std::to_string(frameBytes) +
                " bytes each): is --size right?";
        return nullptr;
    }
    FILE* in = std::fopen(o.in.c_str(), "rb");
    if (in == nullptr) error = "cannot read frames from '" + o.in + "': " + std::strerror(errno);
    return in;
}

// Refuses an --out that cannot take frames or would overwrite the input.
bool checkOutput(const RenderOptions& o, std::string& error) {
    if (o.out == "-") return true;
    struct stat out {};
    if (::stat(o.out.c_str(), &out) != 0) return true;  // made later
    if (S_ISDIR(out.st_mode)) {
        error = "--out '" + o.out + "' is a folder: give a file name, or - for standard output";
        return false;
    }
    // Compares device and inode rather than the names, so a link or another spelling of the same
    // path is caught too. Opening the file with "wb" would empty it before the first frame was
    // read.
    struct stat in {};
    if (o.in != "-" && ::stat(o.in.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
        error = "--out '" + o.out + "' is the input file; writing would destroy it";
        return false;
    }
    return true;
}

// Frames the plug-in handed back without its work, by reason.
struct Untouched {
    long tooLarge = 0;  // over kPluginFrameLimit: refused before any work
    long refused = 0;   // no frame back within the limit
    long passedOn = 0;  // the input frame itself came back

    // The frame loop puts a frame under one reason at most, so the sum counts no frame twice.
    long total() const { return tooLarge + refused + passedOn; }
};

void reportUntouched(const Untouched& u, long frames) {
    if (u.total() == 0) return;
    std::fprintf(stderr, "qm-host: %ld of %ld frames came back untouched (output = input):\n",
                 u.total(), frames);
    if (u.tooLarge > 0) {
        std::fprintf(stderr, "  %ld too large: the plug-in processes frames up to %dx%d\n",
                     u.tooLarge, kPluginFrameLimit.width, kPluginFrameLimit.height);
    }
    if (u.refused > 0) {
        std::fprintf(stderr, "  %ld invalid: the plug-in gave no frame back (see %s)\n", u.refused,
                     qmlog::captureLogPath());
    }
    if (u.passedOn > 0) {
        std::fprintf(stderr,
                     "  %ld passed on as they came: a companion shows the subtitles in its own "
                     "window, or no output frame was free\n",
                     u.passedOn);
    }
}

int render(const RenderOptions& o) {
    // Later settings replace earlier ones: --param 4=1 followed by --param 4=0 leaves the
    // project's regions as the source.
    const bool fileChosen = [&] {
        float source = 0.0f;  // the plug-in's initial source: the project's regions
        for (const ParamSetting& s : o.params)
            if (s.first == kParamSubtitleSource) source = s.second;
        return source >= kSwitchOn;
    }();
    explainSubtitles(o, fileChosen);
    if (!o.regions.empty()) {
        std::string error;
        if (!loadRegions(o.regions, error)) return fail(error);
    }
    // Widened before multiplying, so that the product is not computed in int, where a large size
    // could overflow.
    const std::size_t frameBytes =
        static_cast<std::size_t>(o.width) * static_cast<std::size_t>(o.height) * 4;
    std::string error;
    if (!checkOutput(o, error)) return fail(error);
    FILE* in = openInput(o, frameBytes, error);
    if (in == nullptr) return fail(error);
    // From here on each way out has to close the input, either through this or through
    // closePlugin, which calls it.
    auto closeInput = [&] {
        if (in != stdin) std::fclose(in);
    };
    standin::PluginModule module;
    if (!module.load(o.plugin, error)) {
        closeInput();
        return fail(error + "\n  build it first with scripts/main.sh or cmake --build build");
    }

    // The input picture the processor hands out; replaced before each frame.
    // The tool keeps its own reference to the frame it made, so that a frame
    // handed back can be told from a new one.
    std::vector<std::uint8_t> current(frameBytes);
    IVideoFrame* input = nullptr;
    standin::StandInVideo& video = standin::StandInVideo::instance();
    video.install();
    // The callback captures this function's locals by reference. Of the references to a new frame,
    // the added one belongs to the tool and the other goes to the caller. Holding on to the last
    // frame also keeps its address from being reused, so comparing a result with `input` by
    // pointer is reliable.
    video.setInputSource([&](int index) -> IVideoFrame* {
        if (index != -1 && index != 0) return nullptr;
        IVideoFrame* frame = standin::makeInputFrame(current.data(), o.width, o.height);
        frame->AddRef();
        if (input != nullptr) input->Release();
        input = frame;
        return frame;
    });

    AEffect* effect = module.createInstance();
    if (effect == nullptr) {
        closeInput();
        return fail("VSTPluginMain in '" + o.plugin + "' returned no effect");
    }
    const standin::PluginInstance plugin(effect);
    // As REAPER restores a project: the saved chunk, then any parameter changes.
    openWithProjectState(plugin, effect->numParams, o.params, o.subs);
    plugin.dispatch(effMainsChanged, 0, 1);
    // Assumed: REAPER sends idle calls while a project is open; they bring the
    // project's regions to the plug-in before the first frame.
    plugin.dispatch(effEditIdle);
    // Undoes the start-up in reverse: processing is switched off before the effect is closed.
    // Neither the effect nor the processor may be used afterwards.
    auto closePlugin = [&] {
        plugin.dispatch(effMainsChanged, 0, 0);
        plugin.dispatch(effClose);
        closeInput();
    };
    standin::StandInProcessor* processor = video.current();
    if (processor == nullptr) {
        closePlugin();
        return fail("the plug-in did not create a video processor");
    }
    // Everything is checked: only now may the output file come to be.
    FILE* out = o.out == "-" ? stdout : std::fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
        // Saved first, because the closing calls may overwrite errno.
        const int why = errno;
        closePlugin();
        return fail("cannot write frames to '" + o.out + "': " + std::strerror(why));
    }

    // REAPER calls the frame callback from its own video thread.
    int readError = 0;
    int writeError = 0;
    bool partial = false;
    long frames = 0;
    Untouched untouched;
    const bool tooLarge = o.width > kPluginFrameLimit.width || o.height > kPluginFrameLimit.height;
    // The thread shares these locals without a lock. That works because the main thread does
    // nothing but wait in join until the loop has ended.
    std::thread videoThread([&] {
        auto lastReport = std::chrono::steady_clock::now();
        for (;;) {
            // fread comes up short only at the end of the input or on an error. At the end, zero
            // bytes mean a clean finish and anything else means a frame was cut off.
            const std::size_t got = std::fread(current.data(), 1, frameBytes, in);
            if (got != frameBytes) {
                if (std::ferror(in)) {
                    readError = errno != 0 ? errno : EIO;
                } else {
                    partial = got != 0;
                }
                break;
            }
            // Computed from the frame number instead of being added up, so rounding errors do not
            // accumulate: frame 45 at 30 frames a second is at 1.5 s.
            const double t = static_cast<double>(frames) / o.fps;
            IVideoFrame* result = processor->renderFrame(t, o.fps);
            // The input is the default source, so a frame the plug-in did not return is still
            // written and the output keeps its frame count and timing.
            const std::uint8_t* rows = current.data();
            int stride = o.width * 4;
            if (result == nullptr) {
                ++(tooLarge ? untouched.tooLarge : untouched.refused);
            } else if (result == input) {
                ++untouched.passedOn;
            }
            // A frame of another size than asked for is not read past its end:
            // it counts as invalid and the input goes out as it came.
            if (result != nullptr && result != input &&
                (result->get_w() != o.width || result->get_h() != o.height ||
                 result->get_rowspan() < o.width * 4 || result->get_bits() == nullptr)) {
                ++untouched.refused;
                result->Release();
                // Null makes the code below fall back to the input rows and keeps the frame from
                // being released a second time.
                result = nullptr;
            }
            if (result != nullptr) {
                rows = reinterpret_cast<const std::uint8_t*>(result->get_bits());
                stride = result->get_rowspan();
            }
            const std::size_t rowBytes = static_cast<std::size_t>(o.width) * 4;
            // Rows are written one by one because the stride may be larger than the picture: with
            // 1280 pixels and a stride of 5184, 5120 bytes are written and 64 bytes of padding
            // skipped.
            for (int y = 0; y < o.height && writeError == 0; ++y) {
                // Cleared so that an old value is not reported as the cause; a failure that sets
                // no errno is recorded as EIO.
                errno = 0;
                if (std::fwrite(rows + static_cast<std::size_t>(y) * stride, 1, rowBytes, out) !=
                    rowBytes) {
                    writeError = errno != 0 ? errno : EIO;
                }
            }
            // Comes after the writing because `rows` may point into this frame. When the input
            // itself came back, this drops only the returned reference and the tool's own remains.
            if (result != nullptr) result->Release();
            if (writeError != 0) break;
            ++frames;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastReport > std::chrono::seconds(1)) {
                std::fprintf(stderr, "qm-host: %ld frames (t=%.2f s)\n", frames, t);
                lastReport = now;
            }
        }
    });
    videoThread.join();
    errno = 0;
    // Buffered data can fail as late as this, on a full disk for example. Standard output is not
    // closed below, so this is its last check. An earlier error is kept, since it is nearer the
    // cause.
    if (std::fflush(out) != 0 && writeError == 0) writeError = errno != 0 ? errno : EIO;
    closePlugin();
    // The tool's own reference to the last input frame, let go once the plug-in is closed.
    if (input != nullptr) input->Release();
    errno = 0;
    if (out != stdout && std::fclose(out) != 0 && writeError == 0)
        writeError = errno != 0 ? errno : EIO;

    const std::string outName = nameOf(o.out, "standard output");
    // The problems are reported independently, and the count of frames follows even after a
    // failure, so the user knows how much was written.
    bool failed = false;
    if (writeError != 0) {
        std::fprintf(stderr, "qm-host: cannot write frames to %s: %s\n", outName.c_str(),
                     std::strerror(writeError));
        failed = true;
    }
    if (readError != 0) {
        std::fprintf(stderr, "qm-host: cannot read frames from %s: %s\n",
                     nameOf(o.in, "standard input").c_str(), std::strerror(readError));
        failed = true;
    }
    if (partial) {
        std::fprintf(stderr, "qm-host: the input ended inside a frame; is --size right?\n");
        failed = true;
    }
    std::fprintf(stderr, "qm-host: %ld frames of %dx%d rendered\n", frames, o.width, o.height);
    reportUntouched(untouched, frames);
    return failed ? kExitFailure : 0;
}

}  // namespace

int runRender(int argc, char** argv) {
    RenderOptions o;
    if (argc < 3) return usage("'render' needs the plug-in file");
    o.plugin = argv[2];
    bool sourceGiven = false;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes a value, so the arguments are read in pairs, and the value is taken
        // as it stands even if it begins with a dash, as the stream name - does.
        if (i + 1 >= argc) return usage(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--in") {
            o.in = value;
        } else if (option == "--out") {
            o.out = value;
        } else if (option == "--subs") {
            o.subs = value;
        } else if (option == "--regions") {
            o.regions = value;
        } else if (option == "--size") {
            if (!cli::parseSizeArgument(value, 1, kMaxRenderSide, o.width, o.height)) {
                return usage("--size takes WxH from 1x1 to " + std::to_string(kMaxRenderSide) +
                             "x" + std::to_string(kMaxRenderSide) + " such as 1280x720, not '" +
                             value + "'");
            }
        } else if (option == "--fps") {
            char* end = nullptr;
            o.fps = std::strtod(value.c_str(), &end);
            // An empty value parses as 0 and is refused by the same test as 0 itself. Writing it
            // as !(fps > 0) also refuses NaN, and infinity is caught separately.
            if (*end != '\0' || !(o.fps > 0) || !std::isfinite(o.fps)) {
                return usage("--fps takes a positive number, not '" + value + "'");
            }
        } else if (option == "--param") {
            const std::string bad = addParamSetting(value, o.params);
            if (!bad.empty()) return usage(bad);
            // Remembered across the whole command line, so an explicit source wins wherever it
            // stands: with --subs and --param 4=0 the value 0 is kept.
            sourceGiven = sourceGiven || o.params.back().first == kParamSubtitleSource;
        } else {
            return usage("unknown option '" + option + "' for 'render'");
        }
    }
    // Width alone shows whether --size was given, because parsing accepts no side below 1.
    if (o.in.empty() || o.out.empty() || o.width == 0 || o.fps == 0) {
        return usage("'render' needs --in, --out, --size and --fps");
    }
    // A subtitle file given is a subtitle file wanted, unless the source is set.
    if (!o.subs.empty() && !sourceGiven) o.params.emplace_back(kParamSubtitleSource, 1.0f);
    return render(o);
}
