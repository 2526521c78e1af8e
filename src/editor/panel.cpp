/*
 * Lays out the editor panel from one table of rows, paints it through an abstract canvas and turns
 * mouse events into parameter changes. A draw pass reads the current values from the source, so a
 * click only has to write a parameter and ask the platform for a repaint. The pass also records
 * whether the track view group is shown and enabled, and the click handler judges its rows by
 * those flags, so clicks follow what was last painted. A press on a slider sets drag flags that
 * route later moves until the button is released. Choosing a subtitle file may finish long after
 * the click, so its answer comes in through a separate call that also manages the notice on the
 * path line.
 */
#include "editor/panel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>

#include "host/plugin_params.h"
#include "subtitles/decode.h"

namespace panel {

// A click on the emblem or the about row opens this whole string, while the footer draws it
// without the scheme.
const char* const kMakerWebAddress = "https://velkor.online";

namespace {

using namespace palette;

// Slider travel in points.
constexpr double kSliderLeft = 90.0;
// A value of 0 sits at x = 90 and a value of 1 at x = 240. The slider rows are hit from x = 78 to
// 298, wider than the travel, so a click beside either end still lands and is clamped to that end.
constexpr double kSliderTravel = 150.0;

// The rows of the panel: one table that the drawing pass and the click handler
// both read, so a row is drawn where it is hit. The rectangle is where a click
// lands: a checkbox is drawn at its top left, a slider around its middle line,
// a choice over its width with its heading 14 points above.
enum class RowKind { kLink, kCheckbox, kSlider, kChoice, kButton };

struct Row {
    Rect rect;
    RowKind kind;
    // Passed as it stands to getParam and setParam, so a row with -1 must never go through toggle,
    // setFromX or rowOn.
    int param;  // -1: none
    const char* label;

    // The font size row, at y = 132 and 28 high, has its line at 146. Label, track, knob and value
    // text are all placed from it.
    double sliderLine() const { return rect.y + rect.h / 2; }
};

// These ids index kRows, so both lists must keep the same order; a row added or moved in one has
// to be added or moved in the other.
enum RowId {
    kRowEmblem,
    kRowAbout,
    kRowSubtitles,
    kRowBackdrop,
    kRowFontSize,
    kRowSubtitleScreen,
    kRowSubtitleSource,
    kRowBrowse,
    kRowConvert,
    kRowNextSub,
    kRowNextSize,
    kRowFreezeNext,
    kRowCountdown,
    kRowTrackPanel,
    kRowCueBoundaries,
    kRowTrackSpan,
    kRowTrackHeight,
    kRowWaveGain,
    kRowCount
};

// Too many entries fail to compile, but too few do not: the rows at the end would silently be left
// without a label or a place.
constexpr Row kRows[kRowCount] = {
    // The emblem is hit where it is drawn.
    {{12, 12, 40, 40}, RowKind::kLink, -1, ""},
    {{14, 722, 272, 14}, RowKind::kLink, -1, "Developed by Ruv specially for "},
    {{14, 74, 272, 24}, RowKind::kCheckbox, kParamSubtitles, "Subtitles"},
    {{14, 102, 272, 24}, RowKind::kCheckbox, kParamBackdrop, "Backdrop"},
    {{78, 132, 220, 28}, RowKind::kSlider, kParamFontSize, "Font size"},
    {{14, 214, 272, 24}, RowKind::kChoice, kParamSubtitleScreen, "SUBTITLE SCREEN"},
    {{14, 264, 232, 24}, RowKind::kChoice, kParamSubtitleSource, "SUBTITLE SOURCE"},
    {{252, 264, 34, 24}, RowKind::kButton, -1, "\u2026"},
    {{14, 318, 272, 24}, RowKind::kCheckbox, kParamConvertToRegions, "Convert subs to regions"},
    {{14, 368, 272, 24}, RowKind::kCheckbox, kParamNextSub, "Next sub"},
    {{78, 398, 220, 28}, RowKind::kSlider, kParamNextSubSize, "Next size"},
    {{14, 432, 272, 24}, RowKind::kCheckbox, kParamFreezeNext, "Freeze next sub"},
    {{14, 458, 272, 24}, RowKind::kCheckbox, kParamCountdown, "Countdown to next"},
    {{14, 520, 272, 24}, RowKind::kCheckbox, kParamTrackPanel, "Track panel"},
    {{14, 546, 272, 24}, RowKind::kCheckbox, kParamCueBoundaries, "Cue boundaries"},
    {{78, 570, 220, 28}, RowKind::kSlider, kParamTrackSpan, "Track span"},
    {{78, 620, 220, 28}, RowKind::kSlider, kParamTrackHeight, "Track height"},
    {{78, 670, 220, 28}, RowKind::kSlider, kParamWaveGain, "Wave gain"},
};

// There is no range check: the id must be a real row, not kRowCount.
const Row& row(RowId id) {
    return kRows[id];
}

// How a slider is painted; the defaults are the plain slider's.
struct SliderLook {
    Color label = palette::kBrightText;
    Color track = palette::kTrack;
    // When false, the accent bar from the left end to the knob is left out.
    bool filled = true;
    Color knob = palette::kWhite;
    Color ring = palette::kAccent;
    Color value = palette::kBrightText;
    double knobRadius = 6;
};

// Clamped to [0, 1] in single precision; NaN stays NaN.
float clamp01(float v) {
    // Both comparisons are false for NaN, so it falls through unchanged. Callers in this file
    // therefore test for NaN first.
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// The format must take exactly one double. Text beyond 63 characters is cut off, not overrun.
std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Only the scheme and its three separator characters are removed; a path after the host would be
// kept. A string without a scheme comes back whole.
std::string hostOf(const std::string& url) {
    const auto scheme = url.find("://");
    return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

void drawCheckbox(Canvas& c, const Row& r, bool on, bool enabled = true) {
    assert(r.kind == RowKind::kCheckbox);
    const double y = r.rect.y;
    const Rect box{14, y, 16, 16};
    // A disabled box is drawn empty even when its parameter is on. Only the drawing changes; the
    // stored value is kept and shows again once the row is enabled.
    if (on && enabled) {
        c.fillRoundedRect(box, 4, kAccent);
        c.strokePolyline({{17.5, y + 8.5}, {21, y + 12}, {26.5, y + 4}}, kWhite, 2.2);
    } else {
        c.fillRoundedRect(box, 4, kWell);
        c.strokeRoundedRect(box, 4, enabled ? kOutline : kDim, 1.2);
    }
    const Color text = !enabled ? kDim : (on ? kBrightText : kSecondaryText);
    c.drawText(r.label, 38, y + 1, 13, false, text);
}

// The heading, then the segments across the row's width.
void drawChoice(Canvas& c, const Row& r, const std::vector<std::string>& labels, int selected) {
    assert(r.kind == RowKind::kChoice);
    c.drawText(r.label, 14, r.rect.y - 14, 10, true, kSecondaryText);
    const double top = std::trunc(r.rect.y);
    const int n = static_cast<int>(labels.size());
    // Leaves before the division by n below; the heading has already been drawn.
    if (n == 0) return;
    const double width = r.rect.w;
    c.fillRoundedRect({14, top, width, 24}, 5, kWell);
    c.strokeRoundedRect({14, top, width, 24}, 5, kOutline, 1);
    const double w = width / n;
    // An index out of range highlights nothing. With two labels over 232 points a segment is 116
    // wide, so index 1 gets its fill at x = 14 + 116 + 1.5 = 131.5, 113 wide, which leaves 1.5
    // points clear on each side.
    if (selected >= 0 && selected < n)
        c.fillRoundedRect({14 + w * selected + 1.5, top + 1.5, w - 3, 21}, 4, kAccent);
    for (int i = 0; i < n; ++i) {
        const TextSize size = c.measureText(labels[static_cast<std::size_t>(i)], 11, false);
        // Centres each label in its own segment by its measured size; a label wider than the
        // segment would spill evenly over both sides.
        c.drawText(labels[static_cast<std::size_t>(i)], 14 + w * i + (w - size.width) / 2,
                   top + (24 - size.height) / 2 - 1, 11, false,
                   i == selected ? kWhite : kSecondaryText);
    }
}

// Every slider: label, track, fill, knob, then the value text unless it is
// null. `position` is used as given (0..1 puts the knob on the track).
void drawSlider(Canvas& c, const Row& r, const std::string* value, double position,
                const SliderLook& look) {
    assert(r.kind == RowKind::kSlider);
    const double y = r.sliderLine();
    c.drawText(r.label, 14, y - 7, 12, false, look.label);
    c.fillRoundedRect({kSliderLeft, y - 2, kSliderTravel, 4}, 2, look.track);
    // Position 0.5 gives a travel of 75, which puts the knob's centre at x = 165. Nothing is
    // clamped here, so a caller that needs limits applies them first.
    const double travel = kSliderTravel * position;
    if (look.filled) c.fillRoundedRect({kSliderLeft, y - 2, travel, 4}, 2, kAccent);
    const double radius = look.knobRadius;
    const Rect knob{kSliderLeft + travel - radius, y - radius, 2 * radius, 2 * radius};
    c.fillOval(knob, look.knob);
    c.strokeOval(knob, look.ring, 2);
    if (value == nullptr) return;
    const TextSize size = c.measureText(*value, 12, false);
    // Right-aligned: the text ends at x = 286 whatever its width, so it does not jump sideways as
    // digits change.
    c.drawText(*value, 286 - size.width, y - 7, 12, false, look.value);
}

// A plain slider's position: clamped to [0, 1], NaN as 0.
double sliderPosition(float value) {
    return std::isnan(value) ? 0.0 : static_cast<double>(clamp01(value));
}

void drawPlainSlider(Canvas& c, const Row& r, const std::string& value, float stored) {
    drawSlider(c, r, &value, sliderPosition(stored), SliderLook{});
}

bool rowOn(const Source* s, RowId id) {
    // Without a source every switch reads as off, which lets the top of the panel be drawn with no
    // instance behind it.
    return s != nullptr && switchOn(s->getParam(row(id).param));
}

}  // namespace

// Shows only what follows the last slash, so a file in a deep folder still fits the line. An empty
// path means no file was picked.
std::string pathLineText(const std::string& path) {
    if (path.empty()) return "auto (next to the video file)";
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Maps 0..1 linearly to 5..60 seconds: 0.2 gives 5 + 11 = "16 s". Values outside are clamped; NaN
// gets a fixed text because it would pass through the clamp.
std::string trackSpanText(float value) {
    if (std::isnan(value)) return "30 s";
    return format("%.0f s", 5.0 + 55.0 * static_cast<double>(clamp01(value)));
}

// Maps 0..1 linearly to 20..100 percent, so 0.5 reads "60 %".
std::string trackHeightText(float value) {
    if (std::isnan(value)) return "45 %";
    return format("%.0f %%", 100.0 * (0.2 + 0.8 * static_cast<double>(clamp01(value))));
}

// Maps 0..1 linearly to a factor of 0.5 to 10, shown with one decimal.
std::string waveGainText(float value) {
    if (std::isnan(value)) return "1.0 \u00d7";
    return format("%.1f \u00d7", 0.5 + 9.5 * static_cast<double>(clamp01(value)));
}

std::string nextSizeText(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%d px", fontPxFromValue(value));
    return text;
}

// ---- drawing ----------------------------------------------------------------

void Panel::draw(Canvas& canvas) noexcept {
    // draw is noexcept, so an exception that left it would end the process; canvas calls and
    // string building may throw.
    try {
        drawPass(canvas);
    } catch (...) {
        // The rest of this pass is skipped; the next one starts afresh.
    }
}

void Panel::drawPass(Canvas& c) {
    drawTop(c);
    Source* s = source_;
    // Without a source the pass ends after the top part, and the track view flags keep their last
    // values.
    if (s == nullptr) return;
    drawStatus(c, *s);
    drawSource(c, *s);
    drawNextSub(c, *s);
    drawTrackView(c, *s);
    drawFooter(c);
}

// What a panel without an instance shows too: emblem, titles, the two main
// switches and the font size.
void Panel::drawTop(Canvas& c) {
    c.drawImage(kLogoRgba.data(), kLogoSize, kLogoSize, row(kRowEmblem).rect);
    c.drawText("Velkor Online", 66, 14, 14, true, kBrightText);
    c.drawText("Quillmark", 66, 34, 12, false, kAccent);
    c.fillRect({14, 60, 272, 1}, kFrame);

    Source* s = source_;
    drawCheckbox(c, row(kRowSubtitles), rowOn(s, kRowSubtitles));
    drawCheckbox(c, row(kRowBackdrop), rowOn(s, kRowBackdrop));

    // The font size moves in whole pixels: its knob stands on the pixel size.
    const float fontP = s != nullptr ? static_cast<float>(s->paramFontPx() - kFontPxMin) /
                                           static_cast<float>(kFontPxRange)
                                     : 0.0f;
    SliderLook fontLook;
    fontLook.label = kSecondaryText;
    fontLook.knobRadius = 6.5;
    const std::string fontValue = s != nullptr ? std::to_string(s->paramFontPx()) + " px" : "";
    // A null value makes drawSlider leave out the text, so a panel without a source shows a bare
    // slider at its left end.
    drawSlider(c, row(kRowFontSize), s != nullptr ? &fontValue : nullptr,
               static_cast<double>(fontP), fontLook);
}

void Panel::drawStatus(Canvas& c, Source& s) {
    char text[128];
    // The cast matches %llu whatever integer type the counter has.
    std::snprintf(text, sizeof text, "frames: %llu  \u00b7  video %s",
                  static_cast<unsigned long long>(s.framesOut()), s.videoActive() ? "on" : "off");
    c.drawText(text, 14, 170, 11, false, kSecondaryText);
    c.fillRect({14, 190, 272, 1}, kFrame);
}

void Panel::drawSource(Canvas& c, Source& s) {
    // The click handler asks the same question before it accepts a click on this row, so the
    // choice cannot be hit while it is hidden.
    if (s.companionAliveForUi()) {
        drawChoice(c, row(kRowSubtitleScreen), {"Plugin", "REAPER", "Both"},
                   subtitleScreenChoice(s.getParam(kParamSubtitleScreen)));
    }

    drawChoice(c, row(kRowSubtitleSource), {"Regions", "File"},
               rowOn(&s, kRowSubtitleSource) ? 1 : 0);
    const Row& browse = row(kRowBrowse);
    c.fillRoundedRect(browse.rect, 4, kTrack);
    c.strokeRoundedRect(browse.rect, 4, kOutline, 1);
    c.drawText(browse.label, browse.rect.x + 13, browse.rect.y + 5, 13, true, kBrightText);

    const std::string path = s.subtitlePath();
    // The notice belongs to the path that was set when it appeared. If the path changes by other
    // means, the notice stops showing without anyone clearing it.
    if (!pathNotice_.empty() && path == noticePath_) {
        c.drawText(pathNotice_, 14, 294, 10, false, kSecondaryText);
    } else {
        // Cairo's text calls need valid UTF-8; a bad string puts the context into an error state
        // that drops all later drawing. A file name on Linux can hold any bytes, so such a path is
        // left undrawn.
        if (isValidUtf8Text(path))
            c.drawText(pathLineText(path), 14, 294, 10, false, kSecondaryText);
    }

    drawCheckbox(c, row(kRowConvert), rowOn(&s, kRowConvert));
}

void Panel::drawNextSub(Canvas& c, Source& s) {
    c.strokeRoundedRect({14, 344, 272, 1}, 0.5, kDim, 1);
    c.drawText("NEXT SUB", 14, 352, 10, true, kSecondaryText);
    const bool next = rowOn(&s, kRowNextSub);
    drawCheckbox(c, row(kRowNextSub), next);

    // Greyed out with "Next sub" off; the knob stands on the value as stored.
    const float p6 = s.getParam(kParamNextSubSize);
    SliderLook nextLook;
    nextLook.label = next ? kSecondaryText : kDim;
    nextLook.track = next ? kTrack : kWell;
    nextLook.filled = next;
    nextLook.knob = next ? kWhite : kWell;
    nextLook.ring = next ? kAccent : kDim;
    nextLook.value = next ? kBrightText : kDim;
    const std::string nextValue = nextSizeText(p6);
    // The raw value places the knob, while the text beside it comes from the pixel size that
    // fontPxFromValue derives from the same value.
    drawSlider(c, row(kRowNextSize), &nextValue, static_cast<double>(p6), nextLook);

    // With "Next sub" off these two rows are greyed, and handleMouseDown ignores clicks on them
    // under the same condition.
    drawCheckbox(c, row(kRowFreezeNext), rowOn(&s, kRowFreezeNext), next);
    drawCheckbox(c, row(kRowCountdown), rowOn(&s, kRowCountdown), next);
}

void Panel::drawTrackView(Canvas& c, Source& s) {
    // Both flags are kept for handleMouseDown, which must not act on rows that were not painted.
    trackViewGroupShown = s.companionAliveForUi();
    if (!trackViewGroupShown) {
        // Cleared along with the group, since the three track sliders test only this flag and
        // would otherwise take clicks on an empty area.
        trackViewEnabled = false;
        return;
    }
    c.fillRect({14, 492, 272, 1}, kFrame);
    c.drawText("TRACK VIEW", 14, 500, 10, true, kSecondaryText);
    const bool panelOn = rowOn(&s, kRowTrackPanel);
    drawCheckbox(c, row(kRowTrackPanel), panelOn);
    trackViewEnabled = panelOn;
    // Shown unticked while the track panel is off, whatever is stored; the parameter itself is not
    // touched.
    drawCheckbox(c, row(kRowCueBoundaries), panelOn && rowOn(&s, kRowCueBoundaries));
    const float span = s.getParam(kParamTrackSpan);
    const float height = s.getParam(kParamTrackHeight);
    const float gain = s.getParam(kParamWaveGain);
    drawPlainSlider(c, row(kRowTrackSpan), trackSpanText(span), span);
    drawPlainSlider(c, row(kRowTrackHeight), trackHeightText(height), height);
    drawPlainSlider(c, row(kRowWaveGain), waveGainText(gain), gain);
}

void Panel::drawFooter(Canvas& c) {
    char text[128];
    std::snprintf(text, sizeof text, "v%s build %d", kBuildVersion, kBuildNumber);
    c.drawText(text, 286 - c.measureText(text, 10, false).width, 708, 10, false, kSecondaryText);
    const Row& aboutRow = row(kRowAbout);
    const std::string about = aboutRow.label;
    c.drawText(about, aboutRow.rect.x, aboutRow.rect.y, 10, false, kSecondaryText);
    // The host name starts where the measured sentence ends, so both read as one line in two
    // colours. The label's trailing space makes the gap.
    c.drawText(hostOf(kMakerWebAddress), aboutRow.rect.x + c.measureText(about, 10, false).width,
               aboutRow.rect.y, 10, false, kAccent);
}

// ---- interaction ------------------------------------------------------------

void Panel::toggle(int index) {
    if (source_ == nullptr) return;
    // Writes exactly 0 or 1, so a value in between is settled by the first click. No repaint is
    // requested here; callers do that.
    source_->setParam(index, switchOn(source_->getParam(index)) ? 0.0f : 1.0f);
}

void Panel::setFromX(int index, double x) {
    if (source_ == nullptr) return;
    // x = 120 gives 30 / 150 = 0.2. x = 78 gives -0.08 and becomes 0, and anything past 240
    // becomes 1, so a drag may run off the track.
    const double v = std::min(1.0, std::max(0.0, (x - kSliderLeft) / kSliderTravel));
    source_->setParam(index, static_cast<float>(v));
    platform_.requestRepaint();
}

void Panel::setSliderFromX(double x) {
    setFromX(row(kRowFontSize).param, x);
}
void Panel::setNextSizeFromX(double x) {
    setFromX(row(kRowNextSize).param, x);
}
void Panel::setSpanFromX(double x) {
    setFromX(row(kRowTrackSpan).param, x);
}
void Panel::setPanelHFromX(double x) {
    setFromX(row(kRowTrackHeight).param, x);
}
void Panel::setGainFromX(double x) {
    setFromX(row(kRowWaveGain).param, x);
}

void Panel::pickSubtitleFile() {
    std::string path;
    const Platform::Choice choice = platform_.chooseSubtitleFile(path);
    // A platform that answers at once and one that answers later share the same path: the X11
    // panel returns kPending here and calls fileChosen itself from a later idle tick.
    fileChosen(choice, path);
}

// Takes both the first reply and the later answer. For kUnavailable, `path` holds the message to
// show, not a file.
void Panel::fileChosen(Platform::Choice choice, const std::string& path) {
    const bool waiting = pathNotice_ == kChoosingNotice;
    if (choice == Platform::Choice::kUnavailable || choice == Platform::Choice::kPending) {
        pathNotice_ = choice == Platform::Choice::kPending ? kChoosingNotice : path;
        // Remembers the path the notice was raised over, which drawSource compares with the
        // current one.
        noticePath_ = source_ != nullptr ? source_->subtitlePath() : std::string();
        platform_.requestRepaint();
        return;
    }
    if (choice != Platform::Choice::kChosen || path.empty()) {
        // A cancelled choice removes only the waiting notice; a message saying why no chooser is
        // available stays readable.
        if (waiting) {
            pathNotice_.clear();
            platform_.requestRepaint();
        }
        return;
    }
    pathNotice_.clear();
    if (source_ != nullptr) {
        // The path is stored before the source switches to "File", so the switch never takes
        // effect with the previous path still in place.
        source_->setSubtitlePath(path);
        source_->setParam(kParamSubtitleSource, 1.0f);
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
    // Rows are tried in this order; the first that holds the point and whose
    // condition holds takes the click.
    const auto in = [&](RowId id) { return row(id).rect.contains(x, y); };
    const auto toggleRow = [&](RowId id) { toggle(row(id).param); };
    const auto repaint = [&] { platform_.requestRepaint(); };
    // With setAll false the last two flags are left as they are, which relies on mouseUp having
    // cleared them. mouseDragged tests those two first, so a stale one would steer the drag to the
    // wrong slider.
    const auto startDrag = [&](bool next, bool span, bool panelH, bool gain, bool setAll) {
        draggingSlider = true;
        draggingNextSlider = next;
        draggingSpanSlider = span;
        if (setAll) {
            draggingPanelHSlider = panelH;
            draggingGainSlider = gain;
        }
    };

    if (in(kRowEmblem) || in(kRowAbout)) {
        platform_.openWebAddress(kMakerWebAddress);
        return;
    }
    // The comma runs the toggle and then the repaint request in a single return, so no later row
    // sees the click.
    if (in(kRowSubtitles)) return toggleRow(kRowSubtitles), repaint();
    if (in(kRowBackdrop)) return toggleRow(kRowBackdrop), repaint();
    if (in(kRowConvert)) return toggleRow(kRowConvert), repaint();
    // With the group hidden, a click here is used up by a repaint and changes nothing. This must
    // come before the test of trackViewEnabled.
    if (in(kRowCueBoundaries) && !trackViewGroupShown) return repaint();
    if (in(kRowCueBoundaries) && trackViewEnabled) return toggleRow(kRowCueBoundaries), repaint();
    if (in(kRowTrackPanel) && !trackViewGroupShown) return repaint();
    if (in(kRowTrackPanel)) {
        toggleRow(kRowTrackPanel);
        // Read back at once instead of waiting for the next draw, so a click that arrives before
        // the repaint already meets the right state.
        if (source_ != nullptr) trackViewEnabled = switchOn(source_->getParam(kParamTrackPanel));
        return repaint();
    }
    if (in(kRowNextSub)) return toggleRow(kRowNextSub), repaint();
    if (in(kRowNextSize)) {
        // A greyed slider takes the click but starts no drag, so later moves do not change it
        // either.
        if (source_ == nullptr || !switchOn(source_->getParam(kParamNextSub))) return;
        startDrag(true, false, false, false, false);
        // The press itself already sets the value: the knob jumps to the pointer before any move
        // arrives.
        return setNextSizeFromX(x);
    }
    if (in(kRowWaveGain) && trackViewEnabled) {
        startDrag(false, false, false, true, true);
        return setGainFromX(x);
    }
    if (in(kRowTrackHeight) && trackViewEnabled) {
        startDrag(false, false, true, false, true);
        return setPanelHFromX(x);
    }
    if (in(kRowTrackSpan) && trackViewEnabled) {
        startDrag(false, true, false, false, true);
        return setSpanFromX(x);
    }
    if (in(kRowFontSize)) {
        // The font size slider has no flag of its own; it is the one that moves when no other flag
        // is set.
        startDrag(false, false, false, false, false);
        return setSliderFromX(x);
    }
    // The companion is asked on every click that gets this far.
    if (source_ != nullptr && source_->companionAliveForUi() && in(kRowSubtitleScreen)) {
        const Rect& r = row(kRowSubtitleScreen).rect;
        // Each of the three segments is about 90.7 wide: x = 150 gives 136 / 90.7 = 1.5, cut to 1,
        // which stores 0.5. An index of 3 at the very right edge still counts as the last segment.
        const int i = static_cast<int>((x - r.x) / (r.w / 3));
        source_->setParam(kParamSubtitleScreen, i < 1 ? 0.0f : (i == 1 ? 0.5f : 1.0f));
        return repaint();
    }
    if (in(kRowSubtitleSource)) {
        if (source_ != nullptr) {
            const Rect& r = row(kRowSubtitleSource).rect;
            // Each half is 116 wide: x = 140 gives 126 / 116, cut to 1, which selects "File".
            const int i = static_cast<int>((x - r.x) / (r.w / 2));
            source_->setParam(kParamSubtitleSource, i > 0 ? 1.0f : 0.0f);
        }
        return repaint();
    }
    // Works without a source too; a chosen file then only clears the notice, as there is nowhere
    // to store it.
    if (in(kRowBrowse)) return pickSubtitleFile();
    // Guards the two rows below, which react only while "Next sub" is on.
    if (source_ == nullptr || !switchOn(source_->getParam(kParamNextSub))) return;
    if (in(kRowFreezeNext)) return toggleRow(kRowFreezeNext), repaint();
    if (in(kRowCountdown)) return toggleRow(kRowCountdown), repaint();
}

void Panel::mouseDragged(double x, double) noexcept {
    // Moves count only after a press on a slider. The height of the pointer is ignored, so a drag
    // goes on after it leaves the row.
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
    // Clears every drag flag together, so the next press starts from a known state.
    draggingSlider = draggingNextSlider = draggingSpanSlider = draggingPanelHSlider =
        draggingGainSlider = false;
}

}  // namespace panel
