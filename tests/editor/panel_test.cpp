// The panel's drawing pass against a recording canvas, and its click table,
// with a fake bridge and a fake platform.

#include "editor/panel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/plugin_params.h"

namespace {

using panel::Color;
using namespace panel::palette;

// One recorded drawing call. The canvas fills it by position, so the order of kind, rect, color,
// text, size and bold has to match the braces in its push_back calls. Corner radii and stroke
// widths are not kept, so no test here can notice a change in them.
struct Op {
    std::string
        kind;  // fillRect, fillRounded, strokeRounded, fillOval, strokeOval, polyline, text, image
    // Shapes and images store their full rectangle. Texts and polylines store only a position,
    // with width and height left at 0.
    panel::Rect rect{0, 0, 0, 0};
    Color color{0, 0, 0};
    std::string text;
    double size = 0;
    bool bold = false;
};

// Text is 6 points a byte wide and size + 2 high, so right-aligned texts land
// at known places.
class RecordingCanvas final : public panel::Canvas {
public:
    std::vector<Op> ops;

    void fillRect(const panel::Rect& r, Color c) override {
        ops.push_back({"fillRect", r, c, "", 0, false});
    }
    void fillRoundedRect(const panel::Rect& r, double, Color c) override {
        ops.push_back({"fillRounded", r, c, "", 0, false});
    }
    void strokeRoundedRect(const panel::Rect& r, double, Color c, double) override {
        ops.push_back({"strokeRounded", r, c, "", 0, false});
    }
    void fillOval(const panel::Rect& r, Color c) override {
        ops.push_back({"fillOval", r, c, "", 0, false});
    }
    void strokeOval(const panel::Rect& r, Color c, double) override {
        ops.push_back({"strokeOval", r, c, "", 0, false});
    }
    // Keeps the first point and the colour, not the rest of the path. The vector must not be
    // empty, because front() on an empty vector is undefined.
    void strokePolyline(const std::vector<panel::Point>& p, Color c, double) override {
        ops.push_back({"polyline", {p.front().x, p.front().y, 0, 0}, c, "", 0, false});
    }
    void drawText(const std::string& t, double x, double y, double size, bool bold,
                  Color c) override {
        ops.push_back({"text", {x, y, 0, 0}, c, t, size, bold});
    }
    // Width counts bytes, not characters: "38 px" is 30 points wide, while a Cyrillic letter, two
    // bytes in UTF-8, takes 12. Expected x positions in the tests have to be worked out the same
    // way.
    panel::TextSize measureText(const std::string& t, double size, bool) override {
        return {6.0 * static_cast<double>(t.size()), size + 2};
    }
    void drawImage(const std::uint8_t*, int, int, const panel::Rect& r) override {
        ops.push_back({"image", r, {0, 0, 0}, "", 0, false});
    }

    // Gives the first exact match in drawing order, or null if there is none. The pointer leads
    // into ops, so it is good only while this canvas lives and records nothing more.
    const Op* text(const std::string& t) const {
        for (const Op& op : ops)
            if (op.kind == "text" && op.text == t) return &op;
        return nullptr;
    }
    // rfind with a start position of 0 can match only at the very beginning, which makes this a
    // prefix test that doesn't search the rest of the text.
    bool hasTextStartingWith(const std::string& prefix) const {
        for (const Op& op : ops)
            if (op.kind == "text" && op.text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The first shape of a kind whose top-left corner is at (x, y).
    const Op* shapeAt(const std::string& kind, double x, double y) const {
        for (const Op& op : ops)
            if (op.kind == kind && std::fabs(op.rect.x - x) < 1e-9 &&
                std::fabs(op.rect.y - y) < 1e-9)
                return &op;
        return nullptr;
    }
};

class FakeSource final : public panel::Source {
public:
    // Indices 0 to 14 must exist before the first read: getParam is const and uses at(), which
    // throws std::out_of_range for an index that isn't in the map.
    FakeSource() {
        for (int i = 0; i < 15; ++i) params[i] = 0.0f;
    }
    float getParam(int index) const override { return params.at(index); }
    // Clamps to 0..1, and a NaN ends up as 0 because std::max keeps its first argument when the
    // comparison fails. Tests that need a NaN, or a starting value that must not count as a write,
    // assign to params directly instead.
    void setParam(int index, float value) override {
        params[index] = std::min(1.0f, std::max(0.0f, value));
        ++writes;
    }
    int paramFontPx() const override { return fontPx; }
    std::uint64_t framesOut() const override { return frames; }
    bool videoActive() const override { return video; }
    // Counts the questions as well as answering them, so a test can tell whether a click asked
    // about the companion.
    bool companionAliveForUi() override {
        ++aliveAsked;
        return alive;
    }
    std::string subtitlePath() const override { return path; }
    void setSubtitlePath(const std::string& p) override { path = p; }

    std::map<int, float> params;
    int fontPx = kInitialFontPx;
    std::uint64_t frames = 0;
    bool video = false;
    bool alive = false;
    std::string path;
    int writes = 0;
    int aliveAsked = 0;
};

class FakePlatform final : public panel::Platform {
public:
    void openWebAddress(const std::string& url) override { opened.push_back(url); }
    // Fills path whatever the answer is. With kUnavailable the string is not a path but the
    // message that the panel shows in its path line.
    Choice chooseSubtitleFile(std::string& path) override {
        ++dialogs;
        path = answerPath;
        return answer;
    }
    void requestRepaint() override { ++repaints; }

    std::vector<std::string> opened;
    Choice answer = Choice::kCancelled;
    std::string answerPath;
    int dialogs = 0;
    int repaints = 0;
};

// Each test gets a fresh fixture, so parameters, counters and drag state start over. The view
// works on source and platform, so they are declared before it: members are built in order and
// destroyed in reverse.
class PanelTest : public ::testing::Test {
protected:
    // Every call records one pass on an empty canvas. Drawing also brings the view's
    // trackViewGroupShown and trackViewEnabled up to date, so some tests call this only for that
    // effect and drop the result.
    RecordingCanvas drawn() {
        RecordingCanvas canvas;
        view.draw(canvas);
        return canvas;
    }
    FakeSource source;
    FakePlatform platform;
    panel::Panel view{&source, platform};
};

// ---- drawing -----------------------------------------------------------------

TEST_F(PanelTest, WithoutABridgeOnlyTheTopIsDrawn) {
    panel::Panel bare(nullptr, platform);
    RecordingCanvas c;
    bare.draw(c);
    ASSERT_NE(c.shapeAt("image", 12, 12), nullptr);
    EXPECT_EQ(c.shapeAt("image", 12, 12)->rect.w, 40);
    ASSERT_NE(c.text("Velkor Online"), nullptr);
    EXPECT_TRUE(c.text("Velkor Online")->bold);
    EXPECT_EQ(c.text("Quillmark")->color, kAccent);
    EXPECT_EQ(c.text("Subtitles")->color, kSecondaryText) << "drawn off";
    EXPECT_EQ(c.text("Backdrop")->color, kSecondaryText);
    EXPECT_NE(c.text("Font size"), nullptr);
    // The knob is placed by its top-left corner: centre (90, 146) less a radius of 6.5 gives
    // (83.5, 139.5). x = 90 is the left end of the slider's track.
    EXPECT_NE(c.shapeAt("fillOval", 90 - 6.5, 139.5), nullptr) << "knob at the left end";
    EXPECT_FALSE(c.hasTextStartingWith("frames:"));
    EXPECT_EQ(c.text("SUBTITLE SOURCE"), nullptr);
    EXPECT_TRUE(bare.trackViewEnabled && bare.trackViewGroupShown) << "untouched without a bridge";
}

TEST_F(PanelTest, CompanionNotAliveLeavesItsAreasEmpty) {
    // The track panel parameter is on, so a false trackViewEnabled below can come only from the
    // missing companion and not from the box being off.
    source.params[12] = 1.0f;
    const RecordingCanvas c = drawn();
    for (const Op& op : c.ops) {
        const double y = op.rect.y;
        // The two bands are where the subtitle screen choice and the track view group go. Each
        // call is judged by its top edge, with the lower limit inside the band and the upper one
        // outside.
        EXPECT_FALSE(y >= 200 && y < 239) << op.kind << " " << op.text << " at " << y;
        EXPECT_FALSE(y >= 492 && y < 708) << op.kind << " " << op.text << " at " << y;
    }
    EXPECT_FALSE(view.trackViewGroupShown);
    EXPECT_FALSE(view.trackViewEnabled);
    ASSERT_NE(c.text("frames: 0  \u00b7  video off"), nullptr);
    EXPECT_EQ(c.text("frames: 0  \u00b7  video off")->rect.y, 170);
    EXPECT_EQ(c.text("Convert subs to regions")->rect.y, 319);
    EXPECT_NE(c.text("v0.7 build 73"), nullptr);
    EXPECT_EQ(c.text("velkor.online")->color, kAccent);
    // 31 bytes of about text at 6 points each end at 14 + 186 = 200, where the link begins. The
    // click test for the about line presses at that same x.
    EXPECT_EQ(c.text("velkor.online")->rect.x, 14 + 6.0 * 31) << "after the about text";
}

TEST_F(PanelTest, TrackViewGroupFollowsTheTrackPanelBox) {
    source.alive = true;
    source.params[13] = 1.0f;  // cue boundaries on, but the panel is off
    // The span runs from 5 to 60 seconds, so 0.5 gives 5 + 0.5 * 55 = 32.5, which is shown as "32
    // s".
    source.params[9] = 0.5f;
    RecordingCanvas c = drawn();
    EXPECT_TRUE(view.trackViewGroupShown);
    EXPECT_FALSE(view.trackViewEnabled);
    EXPECT_EQ(c.text("Cue boundaries")->color, kSecondaryText) << "drawn unchecked";
    EXPECT_EQ(c.shapeAt("fillRounded", 14, 546)->color, kWell);
    EXPECT_NE(c.text("32 s"), nullptr) << "sliders drawn normally";

    source.params[12] = 1.0f;
    c = drawn();
    EXPECT_TRUE(view.trackViewEnabled);
    EXPECT_EQ(c.text("Cue boundaries")->color, kBrightText);
    EXPECT_EQ(c.shapeAt("fillRounded", 14, 546)->color, kAccent);
    EXPECT_NE(c.text("SUBTITLE SCREEN"), nullptr);
}

TEST_F(PanelTest, NextSubOffGreysItsSection) {
    // Both boxes are stored as on while parameter 5, the section's switch, is still 0. This shows
    // that a disabled box is drawn unchecked whatever its own value is.
    source.params[7] = 1.0f;
    source.params[8] = 1.0f;
    // Half of the 12 to 64 range: 12 + 0.5 * 52 = 38 px.
    source.params[6] = 0.5f;
    RecordingCanvas c = drawn();
    EXPECT_EQ(c.text("Next size")->color, kDim);
    EXPECT_EQ(c.text("38 px")->color, kDim);
    EXPECT_EQ(c.shapeAt("fillRounded", 90, 410)->color, kWell) << "track in well, no fill";
    // The knob's centre is at 90 + 0.5 * 150 = 165 and this knob has a radius of 6, so its corner
    // is at x = 159. Its centre height of 412 is the y that the click tests use.
    EXPECT_EQ(c.shapeAt("fillOval", 90 + 75 - 6, 406)->color, kWell);
    EXPECT_EQ(c.text("Freeze next sub")->color, kDim);
    EXPECT_EQ(c.shapeAt("fillRounded", 14, 432)->color, kWell) << "never checked while disabled";
    EXPECT_EQ(c.shapeAt("strokeRounded", 14, 458)->color, kDim);

    source.params[5] = 1.0f;
    c = drawn();
    EXPECT_EQ(c.text("38 px")->color, kBrightText);
    EXPECT_EQ(c.shapeAt("fillRounded", 90, 410)->color, kTrack);
    EXPECT_EQ(c.text("Freeze next sub")->color, kBrightText);
    EXPECT_EQ(c.shapeAt("fillRounded", 14, 432)->color, kAccent);
}

TEST_F(PanelTest, FontSizeKnobAndValue) {
    // 12 to 64 px is spread over the track from x = 90 to 240, so 38 px lies at 90 + 26 / 52 * 150
    // = 165.
    for (auto [px, knob] : {std::pair{12, 90.0}, {64, 240.0}, {38, 165.0}}) {
        source.fontPx = px;
        const RecordingCanvas c = drawn();
        const std::string value = std::to_string(px) + " px";
        ASSERT_NE(c.text(value), nullptr) << value;
        // Values are right-aligned to x = 286: "38 px" has five bytes, so it starts at 286 - 30 =
        // 256.
        EXPECT_EQ(c.text(value)->rect.x, 286 - 6.0 * static_cast<double>(value.size()));
        EXPECT_NE(c.shapeAt("fillOval", knob - 6.5, 139.5), nullptr) << px;
    }
}

TEST_F(PanelTest, SubtitleScreenSelection) {
    source.alive = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The three choices stand for 0, 0.5 and 1, and the cuts lie halfway between them. A value
    // exactly on a cut belongs to the higher choice, and NaN falls back to the first one.
    for (auto [value, selected] :
         {std::pair{0.2499f, "Plugin"}, {0.25f, "REAPER"}, {0.75f, "Both"}, {nan, "Plugin"}}) {
        source.params[3] = value;
        const RecordingCanvas c = drawn();
        for (const char* label : {"Plugin", "REAPER", "Both"}) {
            ASSERT_NE(c.text(label), nullptr);
            EXPECT_EQ(c.text(label)->color,
                      std::string(label) == selected ? kWhite : kSecondaryText)
                << value << " " << label;
        }
    }
}

TEST_F(PanelTest, PathLine) {
    const struct {
        std::string path, shown;
    } cases[] = {
        {"", "auto (next to the video file)"},
        {"/films/ep 2/серия.srt", "серия.srt"},
        {"plain.ass", "plain.ass"},
        {"/films/ep2/", ""},
    };
    for (const auto& c : cases) {
        source.path = c.path;
        const RecordingCanvas canvas = drawn();
        const Op* line = nullptr;
        // The line is found by its height, not its text, since a path ending in a slash is
        // expected to draw an empty string there.
        for (const Op& op : canvas.ops)
            if (op.kind == "text" && op.rect.y == 294) line = &op;
        ASSERT_NE(line, nullptr) << c.path;
        EXPECT_EQ(line->text, c.shown);
    }
    // The bytes FF and FE never occur in valid UTF-8, and the panel is expected to draw no path
    // line at all for such a name. A hex escape takes in every hex digit after it, so the dot is
    // also what ends the second one.
    source.path = "/films/\xff\xfe.srt";
    const RecordingCanvas canvas = drawn();
    for (const Op& op : canvas.ops) EXPECT_FALSE(op.kind == "text" && op.rect.y == 294);
}

// Every element of a full pass (companion alive, every section on), one line
// a drawing call, against the reference list kept beside this test. Run with
// QM_UPDATE_FIXTURES=1 to rewrite the list after a deliberate change.
std::string describe(const Op& op) {
    // Only the numbers and the short kind name go through this fixed buffer. The drawn text is
    // appended as a std::string, so a long one is not cut off.
    char line[256];
    // %g keeps six significant digits, so tiny floating-point differences don't show in the list.
    std::snprintf(line, sizeof line, "%s %g %g %g %g #%02X%02X%02X", op.kind.c_str(), op.rect.x,
                  op.rect.y, op.rect.w, op.rect.h, op.color.r, op.color.g, op.color.b);
    std::string out = line;
    if (op.kind == "text") {
        // The buffer can be reused because out already holds a copy of the first part. Weight and
        // size are joined without a space, as in regular11, and the quotes make leading, trailing
        // or missing text visible.
        std::snprintf(line, sizeof line, " %s%g \"", op.bold ? "bold" : "regular", op.size);
        out += line + op.text + "\"";
    }
    return out;
}

TEST_F(PanelTest, FullPassMatchesTheReferenceDrawCalls) {
    source.alive = true;
    source.frames = 1234;
    source.video = true;
    source.fontPx = 40;
    source.path = "/films/ep 2/серия.srt";
    // Parameters 7 and 14 stay at 0, so the reference list also covers unchecked boxes in enabled
    // rows.
    for (int i : {0, 2, 4, 5, 8, 12, 13}) source.params[i] = 1.0f;
    source.params[3] = 0.5f;
    source.params[6] = 0.25f;
    source.params[9] = 0.5f;
    // Height: 20 + 0.3125 * 80 = 45 %, the same value that the height text falls back to for NaN.
    source.params[10] = 0.3125f;
    // Gain: 0.5 + 0.0526316 * 9.5 comes to about 1.0, again equal to the NaN fallback.
    source.params[11] = 0.0526316f;
    const RecordingCanvas c = drawn();
    std::string actual;
    for (const Op& op : c.ops) actual += describe(op) + "\n";

    const std::string path = std::string(QM_EDITOR_FIXTURES) + "/full_pass.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading. An updating run therefore compares the new list with
    // itself.
    if (std::getenv("QM_UPDATE_FIXTURES") != nullptr) std::ofstream(path) << actual;
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    // The lists are compared line by line so that a failure names the first differing call. The
    // loop follows the expected list and catches missing calls; calls left over at the end are
    // caught after it.
    std::istringstream a(actual), e(expected.str());
    std::string la, le;
    for (int line = 1; std::getline(e, le); ++line) {
        ASSERT_TRUE(std::getline(a, la)) << "line " << line << ": missing, expected " << le;
        ASSERT_EQ(la, le) << "line " << line << " of " << path;
    }
    EXPECT_FALSE(std::getline(a, la)) << "extra drawing call: " << la;
}

TEST(PanelTexts, ValueTexts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The end values fix each range: span 5 to 60 s, height 20 to 100 %, gain 0.5 to 10.0 and next
    // size 12 to 64 px. For span, height and gain, NaN gives a value inside the range and not one
    // of its ends.
    EXPECT_EQ(panel::trackSpanText(0.5f), "32 s");
    EXPECT_EQ(panel::trackSpanText(0.0f), "5 s");
    EXPECT_EQ(panel::trackSpanText(1.0f), "60 s");
    EXPECT_EQ(panel::trackSpanText(nan), "30 s");
    EXPECT_EQ(panel::trackHeightText(0.0f), "20 %");
    EXPECT_EQ(panel::trackHeightText(1.0f), "100 %");
    EXPECT_EQ(panel::trackHeightText(nan), "45 %");
    EXPECT_EQ(panel::waveGainText(0.0f), "0.5 \u00d7");
    EXPECT_EQ(panel::waveGainText(1.0f), "10.0 \u00d7");
    EXPECT_EQ(panel::waveGainText(nan), "1.0 \u00d7");
    EXPECT_EQ(panel::nextSizeText(0.0f), "12 px");
    EXPECT_EQ(panel::nextSizeText(1.0f), "64 px");
    EXPECT_EQ(panel::nextSizeText(0.5f), "38 px");
}

TEST(PanelLogo, IsOpaqueWithTransparentRoundedCorners) {
    auto alpha = [](int x, int y) {
        // Four bytes a pixel in rows of 96, with alpha as the last byte. Pixel (5, 5) has its
        // alpha at (5 * 96 + 5) * 4 + 3 = 1943.
        return panel::kLogoRgba[(static_cast<std::size_t>(y) * 96 + x) * 4 + 3];
    };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(95, 95), 0);
    EXPECT_EQ(alpha(48, 48), 255);
    EXPECT_EQ(alpha(48, 0), 255);
    // At least one of these two diagonal pixels must be less than opaque, so the rounding has to
    // reach further in than the outermost pixel.
    const int partial = alpha(5, 5);
    EXPECT_TRUE(alpha(4, 4) < 255 || partial < 255);
}

// ---- clicks ------------------------------------------------------------------

TEST_F(PanelTest, TogglesAndTheirRows) {
    const struct {
        double x, y;
        int param;
    } rows[] = {{20, 80, 0}, {285, 97, 0}, {20, 110, 2}, {20, 330, 14}, {20, 375, 5}};
    for (const auto& r : rows) {
        // The old value is read afresh for each row because parameter 0 is clicked twice, first on
        // and then off again.
        const float before = source.params[r.param];
        const int repaints = platform.repaints;
        view.mouseDown(r.x, r.y);
        EXPECT_NE(source.params[r.param], before) << r.x << "," << r.y;
        EXPECT_EQ(platform.repaints, repaints + 1);
    }
    source.params[0] = 0.0f;
    view.mouseDown(286, 80);  // right edge is outside
    EXPECT_EQ(source.params[0], 0.0f);
}

TEST_F(PanelTest, SlidersMapPositionsToValues) {
    // The area that takes a press is wider than the track: 78 and 297 lie beyond its ends at 90
    // and 240 and are clamped to 0 and 1. Inside, the value is (x - 90) / 150, so 165 gives 0.5.
    const struct {
        double x;
        float value;
    } cases[] = {{78, 0.0f}, {90, 0.0f}, {165, 0.5f}, {240, 1.0f}, {297, 1.0f}};
    for (const auto& c : cases) {
        view.mouseDown(c.x, 146);
        view.mouseUp();
        EXPECT_FLOAT_EQ(source.params[1], c.value) << c.x;
    }
    view.mouseDown(298, 146);  // outside the slider's row
    EXPECT_FALSE(view.draggingSlider);
}

TEST_F(PanelTest, SubtitleScreenClicksNeedALiveCompanion) {
    // None of the three choices writes 0.3, so a write of any kind would show.
    source.params[3] = 0.3f;
    const int asked = source.aliveAsked;
    view.mouseDown(104, 220);
    EXPECT_EQ(source.params[3], 0.3f);
    // Nothing has been drawn in this test, so the question must come from the click itself and not
    // from an earlier drawing pass.
    EXPECT_GT(source.aliveAsked, asked);
    source.alive = true;
    // 104 is the last whole x of the first choice and 105 the first of the second.
    for (auto [x, value] : {std::pair{104.0, 0.0f}, {105.0, 0.5f}, {196.0, 1.0f}}) {
        view.mouseDown(x, 220);
        EXPECT_EQ(source.params[3], value) << x;
    }
}

TEST_F(PanelTest, SubtitleSourceAndBrowse) {
    for (auto [x, value] : {std::pair{14.0, 0.0f}, {129.0, 0.0f}, {130.0, 1.0f}, {245.0, 1.0f}}) {
        // Starts from the opposite value, so a click that wrote nothing would fail the check.
        source.params[4] = 1.0f - value;
        view.mouseDown(x, 270);
        EXPECT_EQ(source.params[4], value) << x;
    }
    const int writes = source.writes;
    // 248 lies in the gap between the source choice and the browse button, so neither may react.
    view.mouseDown(248, 270);
    EXPECT_EQ(source.writes, writes);
    EXPECT_EQ(platform.dialogs, 0);

    // Cancelled: nothing changes, no repaint.
    source.params[4] = 0.0f;
    int repaints = platform.repaints;
    view.mouseDown(252, 270);
    EXPECT_EQ(platform.dialogs, 1);
    EXPECT_EQ(source.params[4], 0.0f);
    EXPECT_EQ(platform.repaints, repaints);

    // Chosen: stored whole, the source switches to the file.
    platform.answer = panel::Platform::Choice::kChosen;
    platform.answerPath = "/films/ep 3/серия.ass";
    view.mouseDown(285, 287);
    EXPECT_EQ(source.path, "/films/ep 3/серия.ass");
    EXPECT_EQ(source.params[4], 1.0f);
    // The path and the source parameter both change, yet the click asks for one repaint in all.
    EXPECT_EQ(platform.repaints, repaints + 1);

    // No chooser on this system: the path line says so.
    platform.answer = panel::Platform::Choice::kUnavailable;
    platform.answerPath = "no file chooser: install zenity to pick a file";
    view.mouseDown(260, 270);
    // The message takes the place of the shown line only; the stored path is left as it was.
    EXPECT_EQ(source.path, "/films/ep 3/серия.ass");
    const RecordingCanvas c = drawn();
    ASSERT_NE(c.text("no file chooser: install zenity to pick a file"), nullptr);
    EXPECT_EQ(c.text("серия.ass"), nullptr);
}

// The path line after the no-chooser notice: it gives way to any new path,
// however it was set (a loaded project, automation).
TEST_F(PanelTest, PathNoticeLastsUntilThePathChanges) {
    source.path = "/films/a.srt";
    platform.answer = panel::Platform::Choice::kUnavailable;
    platform.answerPath = "no file chooser: install zenity to pick a file";
    view.mouseDown(260, 270);
    // Drawn twice because showing the notice must not use it up.
    EXPECT_NE(drawn().text("no file chooser: install zenity to pick a file"), nullptr);
    EXPECT_NE(drawn().text("no file chooser: install zenity to pick a file"), nullptr)
        << "the notice stays while the path does";

    // The path is changed behind the panel's back, with no call to it, so the panel has to notice
    // the difference when it next draws.
    source.path = "/films/b.srt";
    const RecordingCanvas c = drawn();
    EXPECT_EQ(c.text("no file chooser: install zenity to pick a file"), nullptr);
    EXPECT_NE(c.text("b.srt"), nullptr);
}

// A chooser that does not block: the path line says it is open, and its answer,
// arriving later, is applied as the click would have applied it.
TEST_F(PanelTest, PendingChooserAnswersLater) {
    source.params[4] = 0.0f;
    source.path = "/films/a.srt";
    platform.answer = panel::Platform::Choice::kPending;
    view.mouseDown(260, 270);
    EXPECT_EQ(platform.dialogs, 1);
    EXPECT_NE(drawn().text("choosing a file\u2026"), nullptr);
    EXPECT_EQ(source.params[4], 0.0f);

    // A second click while open changes nothing.
    view.mouseDown(260, 270);
    EXPECT_NE(drawn().text("choosing a file\u2026"), nullptr);
    EXPECT_EQ(source.path, "/films/a.srt");

    // Cancelled: the old path shows again, nothing is written.
    int repaints = platform.repaints;
    // fileChosen is how a late answer reaches the panel. Even a cancel needs a repaint here, to
    // replace the waiting text with the old path.
    view.fileChosen(panel::Platform::Choice::kCancelled, {});
    EXPECT_EQ(platform.repaints, repaints + 1);
    EXPECT_EQ(drawn().text("choosing a file\u2026"), nullptr);
    EXPECT_NE(drawn().text("a.srt"), nullptr);
    EXPECT_EQ(source.params[4], 0.0f);
    // A cancel with no chooser pending (a modal dialog) still repaints nothing.
    repaints = platform.repaints;
    view.fileChosen(panel::Platform::Choice::kCancelled, {});
    EXPECT_EQ(platform.repaints, repaints);

    // Chosen: stored whole, the source switches to the file.
    view.mouseDown(260, 270);
    view.fileChosen(panel::Platform::Choice::kChosen, "/films/ep 2/серия.ass");
    EXPECT_EQ(source.path, "/films/ep 2/серия.ass");
    EXPECT_EQ(source.params[4], 1.0f);
    const RecordingCanvas c = drawn();
    EXPECT_EQ(c.text("choosing a file\u2026"), nullptr);
    EXPECT_NE(c.text("серия.ass"), nullptr);
}

TEST_F(PanelTest, NextSubOffMakesItsControlsInert) {
    source.params[7] = 0.0f;
    const int repaints = platform.repaints;
    // These are the next-size slider and the two boxes below it. They are tried while parameter 5
    // is 0, and the slider must not even begin a drag.
    for (auto [x, y] : {std::pair{150.0, 412.0}, {20.0, 440.0}, {20.0, 465.0}})
        view.mouseDown(x, y);
    EXPECT_EQ(source.writes, 0);
    EXPECT_EQ(platform.repaints, repaints);
    EXPECT_FALSE(view.draggingSlider);

    view.mouseDown(20, 375);
    EXPECT_EQ(source.params[5], 1.0f);
    // Works without a drawing pass in between: the section's switch takes effect on the very next
    // click.
    view.mouseDown(20, 440);
    EXPECT_EQ(source.params[7], 1.0f);
    view.mouseDown(165, 412);
    // A drag sets the general flag together with the flag of the slider it belongs to.
    EXPECT_TRUE(view.draggingSlider && view.draggingNextSlider);
    EXPECT_FLOAT_EQ(source.params[6], 0.5f);
}

TEST_F(PanelTest, TrackViewGate) {
    source.alive = true;
    // The pass is needed because the panel starts with both track view flags true. Without it the
    // clicks below would meet an enabled group.
    drawn();  // track panel off: group shown, not enabled
    for (auto [x, y] : {std::pair{20.0, 550.0}, {150.0, 584.0}, {150.0, 634.0}, {150.0, 684.0}})
        view.mouseDown(x, y);
    EXPECT_EQ(source.writes, 0);

    view.mouseDown(20, 525);  // "Track panel" on, and the group responds at once
    EXPECT_EQ(source.params[12], 1.0f);
    EXPECT_TRUE(view.trackViewEnabled);
    view.mouseDown(20, 550);
    EXPECT_EQ(source.params[13], 1.0f);
    view.mouseDown(240, 634);
    view.mouseUp();
    EXPECT_EQ(source.params[10], 1.0f);

    // Companion gone: the empty rows only repaint.
    source.alive = false;
    // This pass takes the group away again. After it the two box rows repaint without writing,
    // while the slider row does neither.
    drawn();
    const int writes = source.writes;
    const int repaints = platform.repaints;
    view.mouseDown(20, 525);
    view.mouseDown(20, 550);
    EXPECT_EQ(platform.repaints, repaints + 2);
    view.mouseDown(150, 584);
    EXPECT_EQ(source.writes, writes);
    EXPECT_EQ(platform.repaints, repaints + 2);
}

TEST_F(PanelTest, DragKeepsItsSliderUntilRelease) {
    source.alive = true;
    source.params[12] = 1.0f;
    drawn();
    view.mouseDown(90, 684);  // wave gain
    EXPECT_TRUE(view.draggingGainSlider);
    // Only x counts during a drag, and it is applied to the slider where the press began: (165 -
    // 90) / 150 = 0.5 goes to the gain, although the pointer is over another slider.
    view.mouseDragged(165, 146);  // over the font-size slider
    EXPECT_FLOAT_EQ(source.params[11], 0.5f);
    EXPECT_EQ(source.params[1], 0.0f);
    view.mouseDragged(400, 700);
    EXPECT_FLOAT_EQ(source.params[11], 1.0f);
    view.mouseUp();
    EXPECT_FALSE(view.draggingSlider || view.draggingGainSlider);
    view.mouseDragged(90, 684);
    EXPECT_FLOAT_EQ(source.params[11], 1.0f) << "no drag after release";

    enum class Slider { Span, Height, Gain };
    const struct {
        double y;
        Slider slider;
    } starts[] = {{584, Slider::Span}, {634, Slider::Height}, {684, Slider::Gain}};
    for (const auto& s : starts) {
        view.mouseDown(100, s.y);
        // Each press must set the general flag and exactly one of the specific ones; a second one
        // left set would send the drag to the wrong parameter.
        EXPECT_TRUE(view.draggingSlider);
        EXPECT_EQ(view.draggingSpanSlider, s.slider == Slider::Span);
        EXPECT_EQ(view.draggingPanelHSlider, s.slider == Slider::Height);
        EXPECT_EQ(view.draggingGainSlider, s.slider == Slider::Gain);
        EXPECT_FALSE(view.draggingNextSlider);
        view.mouseUp();
    }
}

TEST_F(PanelTest, EmblemAndAboutLineOpenTheWebAddress) {
    const RecordingCanvas c = drawn();
    const Op* emblem = nullptr;
    for (const Op& op : c.ops)
        if (op.kind == "image") emblem = &op;
    ASSERT_NE(emblem, nullptr);
    const panel::Rect r = emblem->rect;
    // The bitmap's left column is visible half way down, so a click there is
    // on the picture.
    const int middle = panel::kLogoSize / 2;
    EXPECT_GT(panel::kLogoRgba[static_cast<std::size_t>(middle * panel::kLogoSize) * 4 + 3], 0);

    const double midY = r.y + r.h / 2;
    // The picture's left and top edges belong to it and its right and bottom edges don't, so a
    // click at r.x + r.w is already outside.
    const struct {
        const char* where;
        double x, y;
        bool opens;
    } clicks[] = {
        {"left edge", r.x, midY, true},
        {"just left of it", r.x - 0.5, midY, false},
        {"right edge", r.x + r.w - 0.5, midY, true},
        {"just right of it", r.x + r.w, midY, false},
        {"top edge", r.x + r.w / 2, r.y, true},
        {"just above it", r.x + r.w / 2, r.y - 0.5, false},
        {"just below it", r.x + r.w / 2, r.y + r.h, false},
        {"about line", 200, 730, true},
    };
    for (const auto& click : clicks) {
        // Cleared before each click so the count belongs to that click alone. The address checked
        // after the loop is the one from the last row, so a row that opens it must stay last.
        platform.opened.clear();
        view.mouseDown(click.x, click.y);
        EXPECT_EQ(platform.opened.size(), click.opens ? 1u : 0u) << click.where;
    }
    ASSERT_EQ(platform.opened.size(), 1u);
    EXPECT_EQ(platform.opened[0], panel::kMakerWebAddress);
    EXPECT_EQ(std::string(panel::kMakerWebAddress).rfind("https://", 0), 0u);
}

// Uses its own platform and panel because the fixture's view is always given a source.
TEST(PanelWithoutBridge, ClicksWriteNothing) {
    FakePlatform platform;
    panel::Panel bare(nullptr, platform);
    bare.mouseDown(20, 80);
    EXPECT_EQ(platform.repaints, 1) << "a toggle still repaints";
    bare.mouseDown(165, 146);
    EXPECT_EQ(platform.repaints, 1) << "sliders do nothing";
    bare.mouseDown(130, 270);
    EXPECT_EQ(platform.repaints, 2) << "the source choice only repaints";
    // Even a chosen file has nowhere to be stored here: the dialog still opens and a repaint
    // follows, but the path is dropped.
    platform.answer = panel::Platform::Choice::kChosen;
    platform.answerPath = "/x.srt";
    bare.mouseDown(260, 270);
    EXPECT_EQ(platform.dialogs, 1);
    EXPECT_EQ(platform.repaints, 3);
    // With no source to read, the next-sub section counts as off, so its box doesn't even repaint,
    // unlike the toggle at the top.
    bare.mouseDown(20, 440);  // ends at the "no bridge" row
    EXPECT_EQ(platform.repaints, 3);
}

}  // namespace
