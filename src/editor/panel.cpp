#include "editor/panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bridge/video_bridge.h"
#include "subtitles/decode.h"

namespace panel {

const char* const kMakerWebAddress = "https://velkor.online";

namespace {

using namespace palette;

constexpr const char* kVersion = "0.7";
constexpr int kBuild = 73;

// Slider travel in points.
constexpr double kSliderLeft = 90.0;
constexpr double kSliderTravel = 150.0;

enum Param {
    kSubtitles = 0,
    kFontSize = 1,
    kBackdrop = 2,
    kSubtitleScreen = 3,
    kSubtitleSource = 4,
    kNextSub = 5,
    kNextSubSize = 6,
    kFreezeNext = 7,
    kCountdown = 8,
    kTrackSpan = 9,
    kTrackHeight = 10,
    kWaveGain = 11,
    kTrackPanel = 12,
    kCueBoundaries = 13,
    kConvertToRegions = 14,
};

bool isOn(float v) {
    return v >= 0.5f;
}

// Clamped to [0, 1] in single precision; NaN stays NaN.
float clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

std::string hostOf(const std::string& url) {
    const auto scheme = url.find("://");
    return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

}  // namespace

std::string pathLineText(const std::string& path) {
    if (path.empty()) return "auto (next to the video file)";
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trackSpanText(float value) {
    if (std::isnan(value)) return "30 s";
    return format("%.0f s", 5.0 + 55.0 * static_cast<double>(clamp01(value)));
}

std::string trackHeightText(float value) {
    if (std::isnan(value)) return "45 %";
    return format("%.0f %%", 100.0 * (0.2 + 0.8 * static_cast<double>(clamp01(value))));
}

std::string waveGainText(float value) {
    if (std::isnan(value)) return "1.0 \u00d7";
    return format("%.1f \u00d7", 0.5 + 9.5 * static_cast<double>(clamp01(value)));
}

std::string nextSizeText(float value) {
    const float c = std::isnan(value) ? 0.0f : clamp01(value);
    char text[32];
    std::snprintf(text, sizeof text, "%d px", 12 + static_cast<int>(52.0f * c + 0.5f));
    return text;
}

// ---- bridge -----------------------------------------------------------------

float BridgeSource::getParam(int index) const {
    return bridge_.getParam(index);
}
void BridgeSource::setParam(int index, float value) {
    bridge_.setParam(index, value);
}
int BridgeSource::paramFontPx() const {
    return bridge_.paramFontPx();
}
std::uint64_t BridgeSource::framesOut() const {
    return bridge_.framesOut();
}
bool BridgeSource::videoActive() const {
    return bridge_.videoActive();
}
bool BridgeSource::extensionAliveForUi() {
    return bridge_.extensionAliveForUi();
}
std::string BridgeSource::subtitlePath() const {
    return bridge_.subtitlePath();
}
void BridgeSource::setSubtitlePath(const std::string& path) {
    bridge_.setSubtitlePath(path);
}

// ---- drawing ----------------------------------------------------------------

void Panel::drawCheckbox(Canvas& c, double y, bool on, const std::string& label, bool enabled) {
    const Rect box{14, y, 16, 16};
    if (on && enabled) {
        c.fillRoundedRect(box, 4, kAccent);
        c.strokePolyline({{17.5, y + 8.5}, {21, y + 12}, {26.5, y + 4}}, kWhite, 2.2);
    } else {
        c.fillRoundedRect(box, 4, kWell);
        c.strokeRoundedRect(box, 4, enabled ? kOutline : kDim, 1.2);
    }
    const Color text = !enabled ? kDim : (on ? kBrightText : kSecondaryText);
    c.drawText(label, 38, y + 1, 13, false, text);
}

void Panel::drawSegmented(Canvas& c, double y, const std::vector<std::string>& labels,
                          int selected) {
    const double top = std::trunc(y);
    const int n = static_cast<int>(labels.size());
    if (n == 0) return;
    const double width = n == 2 ? 232 : 272;
    c.fillRoundedRect({14, top, width, 24}, 5, kWell);
    c.strokeRoundedRect({14, top, width, 24}, 5, kOutline, 1);
    const double w = width / n;
    if (selected >= 0 && selected < n)
        c.fillRoundedRect({14 + w * selected + 1.5, top + 1.5, w - 3, 21}, 4, kAccent);
    for (int i = 0; i < n; ++i) {
        const TextSize size = c.measureText(labels[static_cast<std::size_t>(i)], 11, false);
        c.drawText(labels[static_cast<std::size_t>(i)], 14 + w * i + (w - size.width) / 2,
                   top + (24 - size.height) / 2 - 1, 11, false,
                   i == selected ? kWhite : kSecondaryText);
    }
}

void Panel::drawSlider(Canvas& c, double y, const std::string& label, const std::string& value,
                       float norm) {
    c.drawText(label, 14, y - 7, 12, false, kBrightText);
    c.fillRoundedRect({kSliderLeft, y - 2, kSliderTravel, 4}, 2, kTrack);
    const double p = std::isnan(norm) ? 0.0 : static_cast<double>(clamp01(norm));
    const double k = kSliderLeft + kSliderTravel * p;
    c.fillRoundedRect({kSliderLeft, y - 2, k - kSliderLeft, 4}, 2, kAccent);
    c.fillOval({k - 6, y - 6, 12, 12}, kWhite);
    c.strokeOval({k - 6, y - 6, 12, 12}, kAccent, 2);
    const TextSize size = c.measureText(value, 12, false);
    c.drawText(value, 286 - size.width, y - 7, 12, false, kBrightText);
}

void Panel::draw(Canvas& canvas) noexcept {
    try {
        drawPass(canvas);
    } catch (...) {
        // The rest of this pass is skipped; the next one starts afresh.
    }
}

void Panel::drawPass(Canvas& c) {
    c.drawImage(kLogoRgba.data(), kLogoSize, kLogoSize, {12, 12, 40, 40});
    c.drawText("Velkor Online", 66, 14, 14, true, kBrightText);
    c.drawText("Quillmark", 66, 34, 12, false, kAccent);
    c.fillRect({14, 60, 272, 1}, kFrame);

    Source* s = source_;
    drawCheckbox(c, 74, s != nullptr && isOn(s->getParam(kSubtitles)), "Subtitles");
    drawCheckbox(c, 102, s != nullptr && isOn(s->getParam(kBackdrop)), "Backdrop");

    c.drawText("Font size", 14, 139, 12, false, kSecondaryText);
    const float fontP = s != nullptr ? static_cast<float>(s->paramFontPx() - 12) / 52.0f : 0.0f;
    const double fontX = kSliderTravel * static_cast<double>(fontP);
    c.fillRoundedRect({kSliderLeft, 144, kSliderTravel, 4}, 2, kTrack);
    c.fillRoundedRect({kSliderLeft, 144, fontX, 4}, 2, kAccent);
    c.fillOval({kSliderLeft + fontX - 6.5, 139.5, 13, 13}, kWhite);
    c.strokeOval({kSliderLeft + fontX - 6.5, 139.5, 13, 13}, kAccent, 2);
    if (s == nullptr) return;

    char text[128];
    std::snprintf(text, sizeof text, "%d px", s->paramFontPx());
    c.drawText(text, 286 - c.measureText(text, 12, false).width, 139, 12, false, kBrightText);

    std::snprintf(text, sizeof text, "frames: %llu  \u00b7  video %s",
                  static_cast<unsigned long long>(s->framesOut()), s->videoActive() ? "on" : "off");
    c.drawText(text, 14, 170, 11, false, kSecondaryText);
    c.fillRect({14, 190, 272, 1}, kFrame);

    if (s->extensionAliveForUi()) {
        c.drawText("SUBTITLE SCREEN", 14, 200, 10, true, kSecondaryText);
        float screen = clamp01(s->getParam(kSubtitleScreen));
        if (std::isnan(screen)) screen = 0.0f;
        const int selected = screen < 0.25f ? 0 : (screen < 0.75f ? 1 : 2);
        drawSegmented(c, 214, {"Plugin", "REAPER", "Both"}, selected);
    }

    c.drawText("SUBTITLE SOURCE", 14, 250, 10, true, kSecondaryText);
    drawSegmented(c, 264, {"Regions", "File"}, isOn(s->getParam(kSubtitleSource)) ? 1 : 0);
    c.fillRoundedRect({252, 264, 34, 24}, 4, kTrack);
    c.strokeRoundedRect({252, 264, 34, 24}, 4, kOutline, 1);
    c.drawText("\u2026", 265, 269, 13, true, kBrightText);

    const std::string path = s->subtitlePath();
    if (!pathNotice_.empty() && path == noticePath_) {
        c.drawText(pathNotice_, 14, 294, 10, false, kSecondaryText);
    } else {
        if (isValidUtf8Text(path))
            c.drawText(pathLineText(path), 14, 294, 10, false, kSecondaryText);
    }

    drawCheckbox(c, 318, isOn(s->getParam(kConvertToRegions)), "Convert subs to regions");
    c.strokeRoundedRect({14, 344, 272, 1}, 0.5, kDim, 1);
    c.drawText("NEXT SUB", 14, 352, 10, true, kSecondaryText);
    const bool next = isOn(s->getParam(kNextSub));
    drawCheckbox(c, 368, next, "Next sub");

    const float p6 = s->getParam(kNextSubSize);
    const double p6x = kSliderTravel * static_cast<double>(p6);
    c.drawText("Next size", 14, 405, 12, false, next ? kSecondaryText : kDim);
    c.fillRoundedRect({kSliderLeft, 410, kSliderTravel, 4}, 2, next ? kTrack : kWell);
    if (next) c.fillRoundedRect({kSliderLeft, 410, p6x, 4}, 2, kAccent);
    c.fillOval({kSliderLeft + p6x - 6, 406, 12, 12}, next ? kWhite : kWell);
    c.strokeOval({kSliderLeft + p6x - 6, 406, 12, 12}, next ? kAccent : kDim, 2);
    const std::string nextValue = nextSizeText(p6);
    c.drawText(nextValue, 286 - c.measureText(nextValue, 12, false).width, 405, 12, false,
               next ? kBrightText : kDim);

    drawCheckbox(c, 432, isOn(s->getParam(kFreezeNext)), "Freeze next sub", next);
    drawCheckbox(c, 458, isOn(s->getParam(kCountdown)), "Countdown to next", next);

    trackViewGroupShown = s->extensionAliveForUi();
    if (!trackViewGroupShown) {
        trackViewEnabled = false;
    } else {
        c.fillRect({14, 492, 272, 1}, kFrame);
        c.drawText("TRACK VIEW", 14, 500, 10, true, kSecondaryText);
        const bool panelOn = isOn(s->getParam(kTrackPanel));
        drawCheckbox(c, 520, panelOn, "Track panel");
        trackViewEnabled = panelOn;
        drawCheckbox(c, 546, panelOn && isOn(s->getParam(kCueBoundaries)), "Cue boundaries");
        const float span = s->getParam(kTrackSpan);
        const float height = s->getParam(kTrackHeight);
        const float gain = s->getParam(kWaveGain);
        drawSlider(c, 584, "Track span", trackSpanText(span), span);
        drawSlider(c, 634, "Track height", trackHeightText(height), height);
        drawSlider(c, 684, "Wave gain", waveGainText(gain), gain);
    }

    std::snprintf(text, sizeof text, "v%s build %d", kVersion, kBuild);
    c.drawText(text, 286 - c.measureText(text, 10, false).width, 708, 10, false, kSecondaryText);
    const std::string about = "Developed by Ruv specially for ";
    c.drawText(about, 14, 722, 10, false, kSecondaryText);
    c.drawText(hostOf(kMakerWebAddress), 14 + c.measureText(about, 10, false).width, 722, 10, false,
               kAccent);
}

// ---- interaction ------------------------------------------------------------

void Panel::toggle(int index) {
    if (source_ == nullptr) return;
    source_->setParam(index, isOn(source_->getParam(index)) ? 0.0f : 1.0f);
}

void Panel::setFromX(int index, double x) {
    if (source_ == nullptr) return;
    const double v = std::min(1.0, std::max(0.0, (x - kSliderLeft) / kSliderTravel));
    source_->setParam(index, static_cast<float>(v));
    platform_.requestRepaint();
}

void Panel::setSliderFromX(double x) {
    setFromX(kFontSize, x);
}
void Panel::setNextSizeFromX(double x) {
    setFromX(kNextSubSize, x);
}
void Panel::setSpanFromX(double x) {
    setFromX(kTrackSpan, x);
}
void Panel::setPanelHFromX(double x) {
    setFromX(kTrackHeight, x);
}
void Panel::setGainFromX(double x) {
    setFromX(kWaveGain, x);
}

void Panel::pickSubtitleFile() {
    std::string path;
    const Platform::Choice choice = platform_.chooseSubtitleFile(path);
    fileChosen(choice, path);
}

void Panel::fileChosen(Platform::Choice choice, const std::string& path) {
    const bool waiting = pathNotice_ == kChoosingNotice;
    if (choice == Platform::Choice::kUnavailable || choice == Platform::Choice::kPending) {
        pathNotice_ = choice == Platform::Choice::kPending ? kChoosingNotice : path;
        noticePath_ = source_ != nullptr ? source_->subtitlePath() : std::string();
        platform_.requestRepaint();
        return;
    }
    if (choice != Platform::Choice::kChosen || path.empty()) {
        if (waiting) {
            pathNotice_.clear();
            platform_.requestRepaint();
        }
        return;
    }
    pathNotice_.clear();
    if (source_ != nullptr) {
        source_->setSubtitlePath(path);
        source_->setParam(kSubtitleSource, 1.0f);
    }
    platform_.requestRepaint();
}

void Panel::mouseDown(double x, double y) noexcept {
    try {
        handleMouseDown(x, y);
    } catch (...) {
        // The state reached so far stays.
    }
}

void Panel::handleMouseDown(double x, double y) {
    const auto in = [&](const Rect& r) { return r.contains(x, y); };
    const auto repaint = [&] { platform_.requestRepaint(); };
    const auto startDrag = [&](bool next, bool span, bool panelH, bool gain, bool setAll) {
        draggingSlider = true;
        draggingNextSlider = next;
        draggingSpanSlider = span;
        if (setAll) {
            draggingPanelHSlider = panelH;
            draggingGainSlider = gain;
        }
    };

    if (in({14, 12, 40, 40}) || in({14, 722, 272, 14})) {
        platform_.openWebAddress(kMakerWebAddress);
        return;
    }
    if (in({14, 74, 272, 24})) return toggle(kSubtitles), repaint();
    if (in({14, 102, 272, 24})) return toggle(kBackdrop), repaint();
    if (in({14, 318, 272, 24})) return toggle(kConvertToRegions), repaint();
    const Rect cueBoundaries{14, 546, 272, 24};
    if (in(cueBoundaries) && !trackViewGroupShown) return repaint();
    if (in(cueBoundaries) && trackViewEnabled) return toggle(kCueBoundaries), repaint();
    const Rect trackPanel{14, 520, 272, 24};
    if (in(trackPanel) && !trackViewGroupShown) return repaint();
    if (in(trackPanel)) {
        toggle(kTrackPanel);
        if (source_ != nullptr) trackViewEnabled = isOn(source_->getParam(kTrackPanel));
        return repaint();
    }
    if (in({14, 368, 272, 24})) return toggle(kNextSub), repaint();
    if (in({78, 398, 220, 28})) {
        if (source_ == nullptr || !isOn(source_->getParam(kNextSub))) return;
        startDrag(true, false, false, false, false);
        return setNextSizeFromX(x);
    }
    if (in({78, 670, 220, 28}) && trackViewEnabled) {
        startDrag(false, false, false, true, true);
        return setGainFromX(x);
    }
    if (in({78, 620, 220, 28}) && trackViewEnabled) {
        startDrag(false, false, true, false, true);
        return setPanelHFromX(x);
    }
    if (in({78, 570, 220, 28}) && trackViewEnabled) {
        startDrag(false, true, false, false, true);
        return setSpanFromX(x);
    }
    if (in({78, 132, 220, 28})) {
        startDrag(false, false, false, false, false);
        return setSliderFromX(x);
    }
    // The companion is asked on every click that gets this far.
    if (source_ != nullptr && source_->extensionAliveForUi() && in({14, 214, 272, 24})) {
        const int i = static_cast<int>((x - 14) / (272.0 / 3));
        source_->setParam(kSubtitleScreen, i < 1 ? 0.0f : (i == 1 ? 0.5f : 1.0f));
        return repaint();
    }
    if (in({14, 264, 232, 24})) {
        if (source_ != nullptr) {
            const int i = static_cast<int>((x - 14) / 116);
            source_->setParam(kSubtitleSource, i > 0 ? 1.0f : 0.0f);
        }
        return repaint();
    }
    if (in({252, 264, 34, 24})) return pickSubtitleFile();
    if (source_ == nullptr || !isOn(source_->getParam(kNextSub))) return;
    if (in({14, 432, 272, 24})) return toggle(kFreezeNext), repaint();
    if (in({14, 458, 272, 24})) return toggle(kCountdown), repaint();
}

void Panel::mouseDragged(double x, double) noexcept {
    if (!draggingSlider) return;
    try {
        if (draggingGainSlider) {
            setGainFromX(x);
        } else if (draggingPanelHSlider) {
            setPanelHFromX(x);
        } else if (draggingSpanSlider) {
            setSpanFromX(x);
        } else if (draggingNextSlider) {
            setNextSizeFromX(x);
        } else {
            setSliderFromX(x);
        }
    } catch (...) {
    }
}

void Panel::mouseUp() noexcept {
    draggingSlider = draggingNextSlider = draggingSpanSlider = draggingPanelHSlider =
        draggingGainSlider = false;
}

}  // namespace panel
