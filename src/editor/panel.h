#pragma once
// The editor panel, written once for every platform: one drawing pass that
// paints the whole 300 x 742 view through a small canvas, and one hit test
// that turns clicks and drags into parameter changes. Platform code (an
// AppKit view on macOS, an X11 window on Linux) supplies the canvas, the
// events and the file dialog. Coordinates are points, origin top left.
//
// Threads: the host's UI thread only. The panel keeps no copy of a setting:
// every pass reads its Source, every click writes it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace panel {

constexpr int kWidth = 300;
constexpr int kHeight = 742;
constexpr int kLogoSize = 96;
// The emblem, 96 x 96 RGBA, rows top to bottom, straight alpha.
extern const std::array<std::uint8_t, kLogoSize * kLogoSize * 4> kLogoRgba;
extern const char* const kMakerWebAddress;
// The path line while a chooser that does not block is open.
constexpr const char* kChoosingNotice = "choosing a file\u2026";

struct Color {
    std::uint8_t r, g, b;
    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
};

namespace palette {
constexpr Color kBackground{44, 47, 57};
constexpr Color kFrame{61, 66, 80};
constexpr Color kBrightText{236, 238, 243};
constexpr Color kSecondaryText{155, 161, 176};
constexpr Color kDim{104, 110, 124};
constexpr Color kAccent{238, 78, 68};
constexpr Color kWell{36, 39, 48};
constexpr Color kOutline{90, 96, 112};
constexpr Color kTrack{69, 74, 88};
constexpr Color kWhite{255, 255, 255};
}  // namespace palette

struct Rect {
    double x, y, w, h;
    // Left and top edges inside, right and bottom outside.
    bool contains(double px, double py) const {
        return px >= x && px < x + w && py >= y && py < y + h;
    }
};

struct Point {
    double x, y;
};

struct TextSize {
    double width = 0, height = 0;
};

// The drawing operations the pass needs. Text is placed by the top-left
// corner of its line, in the system font.
class Canvas {
public:
    virtual ~Canvas() = default;
    virtual void fillRect(const Rect& r, Color c) = 0;
    virtual void fillRoundedRect(const Rect& r, double radius, Color c) = 0;
    virtual void strokeRoundedRect(const Rect& r, double radius, Color c, double lineWidth) = 0;
    virtual void fillOval(const Rect& r, Color c) = 0;
    virtual void strokeOval(const Rect& r, Color c, double lineWidth) = 0;
    // Open path with round caps and joins.
    virtual void strokePolyline(const std::vector<Point>& points, Color c, double lineWidth) = 0;
    virtual void drawText(const std::string& utf8, double x, double y, double size, bool bold,
                          Color c) = 0;
    virtual TextSize measureText(const std::string& utf8, double size, bool bold) = 0;
    // Straight-alpha RGBA scaled into r, composited over what is there.
    virtual void drawImage(const std::uint8_t* rgba, int width, int height, const Rect& r) = 0;
};

// What the panel reads and writes; the product's (plugin/bridge_source.h)
// forwards to the instance's bridge.
class Source {
public:
    virtual ~Source() = default;
    virtual float getParam(int index) const = 0;
    virtual void setParam(int index, float value) = 0;
    virtual int paramFontPx() const = 0;
    virtual std::uint64_t framesOut() const = 0;
    virtual bool videoActive() const = 0;
    virtual bool companionAliveForUi() = 0;
    virtual std::string subtitlePath() const = 0;
    virtual void setSubtitlePath(const std::string& path) = 0;
};

// The platform's side of the interaction.
class Platform {
public:
    enum class Choice { kChosen, kCancelled, kUnavailable, kPending };
    virtual ~Platform() = default;
    virtual void openWebAddress(const std::string& url) = 0;
    // Either modal (returns when the dialog closes) or, with kPending, the
    // chooser runs on and its answer comes later through Panel::fileChosen;
    // a click while it is open answers kPending again and starts nothing.
    // With kUnavailable, `path` holds the reason to show the user.
    virtual Choice chooseSubtitleFile(std::string& path) = 0;
    virtual void requestRepaint() = 0;
};

class Panel {
public:
    // `source` may be null (a panel without an instance draws its top only).
    Panel(Source* source, Platform& platform) : source_(source), platform_(platform) {}

    // Paints the whole view; never throws.
    void draw(Canvas& canvas) noexcept;

    void mouseDown(double x, double y) noexcept;
    void mouseDragged(double x, double y) noexcept;
    void mouseUp() noexcept;

    void setSliderFromX(double x);
    void setNextSizeFromX(double x);
    void setSpanFromX(double x);
    void setPanelHFromX(double x);
    void setGainFromX(double x);
    void pickSubtitleFile();
    // The answer of a chooser that pickSubtitleFile left pending (or of a
    // modal one), applied as the click would have applied it.
    void fileChosen(Platform::Choice choice, const std::string& path);

    // Drag state and the track-view gate, as the last pass and clicks left them.
    bool draggingSlider = false;
    bool draggingNextSlider = false;
    bool draggingSpanSlider = false;
    bool draggingPanelHSlider = false;
    bool draggingGainSlider = false;
    bool trackViewEnabled = true;
    bool trackViewGroupShown = true;

    // Shown on the path line instead of the file name until a file is chosen
    // or the path changes otherwise (a loaded project, automation).
    const std::string& pathNotice() const { return pathNotice_; }

private:
    void drawPass(Canvas& canvas);
    // The pass's sections, top to bottom.
    void drawTop(Canvas& canvas);
    void drawStatus(Canvas& canvas, Source& source);
    void drawSource(Canvas& canvas, Source& source);
    void drawNextSub(Canvas& canvas, Source& source);
    void drawTrackView(Canvas& canvas, Source& source);
    void drawFooter(Canvas& canvas);
    void handleMouseDown(double x, double y);
    void toggle(int index);
    void setFromX(int index, double x);

    Source* source_;
    Platform& platform_;
    std::string pathNotice_;
    std::string noticePath_;  // the path when the notice was set
};

// The texts the pass shows, for the platforms and tests.
std::string pathLineText(const std::string& path);
std::string trackSpanText(float value);
std::string trackHeightText(float value);
std::string waveGainText(float value);
std::string nextSizeText(float value);

}  // namespace panel
