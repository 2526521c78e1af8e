// The plug-in's own subtitles through the frame pipeline: from a file and from
// the project's regions, drawn at each frame's size, redrawn in place.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/frame_pipeline_fixture.h"
#include "hub/hub_reader.h"
#include "hub/overlay_blend.h"
#include "regions/region_cues.h"
#include "render/subtitle_self_draw.h"
#include "standin/project.h"
#include "subtitles/decode.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"
#include "support/temp_folder.h"

namespace {

using frametest::FramePipelineTest;
using frametest::kBackdrop;
using frametest::kCountdown;
using frametest::kFreezeNext;
using frametest::kShowNext;
using frametest::patterned;
using frametest::picture;

TEST_F(FramePipelineTest, OwnSubtitlesFromTheFirstFrameWithoutACompanion) {
    // A left-over segment holds some heartbeat; it is no sign of a companion.
    hub::HubReader stale;
    ASSERT_TRUE(stale.open(hub::segmentName()));
    for (int i = 0; i < 5; ++i) stale.beat();
    bridge_->setParam(kParamSubtitles, 1.0f);
    bridge_->setParam(kParamSubtitleSource, 1.0f);
    bridge_->setSubtitlePath(QM_SAMPLE_SUBS);
    usePicture(picture(1280, 720), 1280, 720);
    const LogTail log(qmlog::captureLogPath());
    const std::vector<std::uint8_t> out = frame(1.0);
    ASSERT_EQ(out.size(), pixels_.size());
    EXPECT_FALSE(isPicture(out)) << "the very first frame carries the plug-in's subtitles";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 1u);
    EXPECT_EQ(log.countStartingWith("[selfdraw] свой оверлей "), 1) << log.text();
    EXPECT_NE(log.text().find(" t=1.000 main=27 next=13\n"), std::string::npos) << log.text();
}

TEST_F(FramePipelineTest, SubtitlesFromTheProjectsRegions) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    standin::StandInProject::instance().addRegion(0.5, 3.0, "Регион один");
    bridge_->pollRegions();
    ASSERT_EQ(bridge_->regionCuesSnapshot().size(), 1u);
    bridge_->setParam(kParamSubtitles, 1.0f);  // the source stays at its initial "Regions"
    usePicture(picture(1280, 720), 1280, 720);
    EXPECT_FALSE(isPicture(frame(1.0)));
    EXPECT_TRUE(isPicture(frame(3.5))) << "after the region nothing is drawn";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 1u);
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawMisses, 1u);
}

// The own subtitles' overlay is redrawn into the same buffer: a new picture
// of the same size and place, its letters moved along the box, must not be
// blended by what was found in the last one.
TEST_F(FramePipelineTest, OwnSubtitlesRedrawnInPlaceGiveTheNewPicturesBytes) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    const char* texts[] = {"Ш . .", ". Ш .", ". . Ш"};
    for (int i = 0; i < 3; ++i) standin::StandInProject::instance().addRegion(i, i + 1, texts[i]);
    bridge_->pollRegions();
    // Run in one process, the test before may have read the project within
    // the poll interval: wait that out rather than depend on the order.
    for (int waited = 0; bridge_->regionCuesSnapshot().size() != 3u && waited < 2000;
         waited += 20) {
        ::usleep(20000);
        bridge_->pollRegions();
    }
    ASSERT_EQ(bridge_->regionCuesSnapshot().size(), 3u);
    bridge_->setParam(kParamSubtitles, 1.0f);  // the source stays at its initial "Regions"
    usePicture(patterned(1280, 720), 1280, 720);
    int sameSize = 0;
    int lastW = 0, lastH = 0, lastX = 0, lastY = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i]);
        SubtitleSelfDraw reference;
        std::vector<std::uint8_t> overlay;
        int w = 0, h = 0, x = 0, y = 0;
        ASSERT_TRUE(reference.buildFromCues(
            bridge_->regionCuesSnapshot(), i + 0.5, drawnTextPx(kInitialFontPx, 720),
            drawnTextPx(kInitialNextFontPx, 720), kShowNext, kFreezeNext, kCountdown, kBackdrop,
            1280, 720, overlay, w, h, x, y));
        std::vector<std::uint8_t> expected = pixels_;
        blendOverlayIntoFrame(expected.data(), 1280, 720, 1280 * 4, overlay.data(), w, h, x, y,
                              1.0f);
        EXPECT_TRUE(testpixels::samePixels(frame(i + 0.5), expected, 1280));
        if (w == lastW && h == lastH && x == lastX && y == lastY) ++sameSize;
        lastW = w, lastH = h, lastX = x, lastY = y;
    }
    EXPECT_EQ(sameSize, 2) << "each picture the size of the last, at its place";
}

// SubRip time "hh:mm:ss,mmm" for whole milliseconds.
std::string srtTime(int ms) {
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

TEST_F(FramePipelineTest, ATenMinuteCueShowsAfterAHundredShortOnesFromRegionsAndFiles) {
    // The sign from 0 to 600 s; one-second lines every two seconds from 1 s,
    // the hundredth ending at 200 s.
    std::string srt = "1\n" + srtTime(0) + " --> " + srtTime(600000) + "\nВывеска\n\n";
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    standin::StandInProject::instance().addRegion(0, 600, "Вывеска");
    for (int i = 0; i < 100; ++i) {
        const int start = 1000 + 2000 * i;
        srt += std::to_string(i + 2) + "\n" + srtTime(start) + " --> " + srtTime(start + 1000) +
               "\nline " + std::to_string(i) + "\n\n";
        standin::StandInProject::instance().addRegion(start / 1000.0, start / 1000.0 + 1,
                                                      "line " + std::to_string(i));
    }
    char dir[] = "/tmp/qm-long-cue-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/sign.srt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(srt.data(), 1, srt.size(), file);
    std::fclose(file);

    SubtitleCue sign;
    sign.start = 0;
    sign.end = 600;
    sign.text = "Вывеска";
    SubtitleSelfDraw reference;
    std::vector<std::uint8_t> overlay;
    int w = 0, h = 0, x = 0, y = 0;
    ASSERT_TRUE(reference.buildFromCues(
        {sign}, 200.0, drawnTextPx(kInitialFontPx, 720), drawnTextPx(kInitialNextFontPx, 720),
        kShowNext, kFreezeNext, kCountdown, kBackdrop, 1280, 720, overlay, w, h, x, y));
    usePicture(patterned(1280, 720), 1280, 720);
    std::vector<std::uint8_t> expected = pixels_;
    blendOverlayIntoFrame(expected.data(), 1280, 720, 1280 * 4, overlay.data(), w, h, x, y, 1.0f);

    // Past both region throttles: an earlier test in this process may have
    // polled the project moments ago.
    FakeClock clock;
    clock.advance(kRegionPollIntervalMs + 1);
    bridge_->pollRegions();
    ASSERT_EQ(bridge_->regionCuesSnapshot().size(), 101u);
    bridge_->setParam(kParamSubtitles, 1.0f);  // from the regions first
    EXPECT_TRUE(testpixels::samePixels(frame(200.0), expected, 1280)) << "regions";
    bridge_->setParam(kParamSubtitleSource, 1.0f);
    bridge_->setSubtitlePath(path);
    EXPECT_TRUE(testpixels::samePixels(frame(200.0), expected, 1280)) << "file";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 2u);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && whole;
}

// Each change of the own overlay after the first (a cue that starts, one that
// ends, a second speaker, a countdown's second) is drawn ahead of its frame,
// and every frame has the bytes of an overlay drawn for it alone.
TEST_F(FramePipelineTest, OwnSubtitlesDrawnAheadGiveTheBytesOfTheirFrames) {
    const std::string srt = "1\n" + srtTime(1000) + " --> " + srtTime(2000) +
                            "\nПервая реплика\n\n2\n" + srtTime(2500) + " --> " + srtTime(4000) +
                            "\nВторая\n\n3\n" + srtTime(3000) + " --> " + srtTime(3500) +
                            "\nВторой голос\n\n4\n" + srtTime(5000) + " --> " + srtTime(6000) +
                            "\nПоследняя\n\n";
    const testtmp::TempFolder dir("qm-ahead");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.path() + "/lines.srt";
    const std::string other = dir.path() + "/other.srt";
    ASSERT_TRUE(writeFile(path, srt));
    const std::vector<SubtitleCue> list = parseSubtitleFile(srt);
    ASSERT_EQ(list.size(), 4u);

    bridge_->setParam(kParamSubtitles, 1.0f);
    bridge_->setParam(kParamSubtitleSource, 1.0f);
    bridge_->setParam(kParamNextSub, 1.0f);  // with its countdown
    bridge_->setSubtitlePath(path);
    constexpr int kPicW = 640, kPicH = 360;
    usePicture(patterned(kPicW, kPicH), kPicW, kPicH);
    ASSERT_TRUE(bridge_->waitDrawnAheadForTesting(10000)) << "its raster made ready";

    SubtitleSelfDraw reference;
    std::vector<std::uint8_t> overlay, lastOverlay;
    int lastW = 0, lastH = 0, lastX = 0, lastY = 0;
    std::uint64_t changes = 0;
    bool shownBefore = false;
    for (int k = 0; k < 150; ++k) {
        const double t = 0.52 + 0.04 * k;
        SCOPED_TRACE(t);
        int w = 0, h = 0, x = 0, y = 0;
        const bool shown = reference.buildFromCues(
            list, t, drawnTextPx(kInitialFontPx, kPicH), drawnTextPx(kInitialNextFontPx, kPicH),
            true, kFreezeNext, kCountdown, kBackdrop, kPicW, kPicH, overlay, w, h, x, y);
        std::vector<std::uint8_t> expected = pixels_;
        if (shown) {
            blendOverlayIntoFrame(expected.data(), kPicW, kPicH, kPicW * 4, overlay.data(), w, h, x,
                                  y, 1.0f);
            // The first frame draws its own; every new overlay after it
            // should have been drawn ahead.
            if (k > 0 && (!shownBefore || w != lastW || h != lastH || x != lastX || y != lastY ||
                          overlay != lastOverlay))
                ++changes;
            lastOverlay = overlay;
            lastW = w, lastH = h, lastX = x, lastY = y;
            shownBefore = true;
        }
        ASSERT_TRUE(testpixels::samePixels(frame(t), expected, kPicW));
        // As playback at 25 frames a second leaves it the time.
        ASSERT_TRUE(bridge_->waitDrawnAheadForTesting(10000));
    }
    ASSERT_TRUE(kFreezeNext && kCountdown) << "the changes below assume them";
    EXPECT_GE(changes, 8u) << "starts, ends, a second speaker and countdown seconds";
    EXPECT_EQ(bridge_->frameOutcomes().drawnAhead, changes);

    // A new path set between two frames: its overlay is drawn before the next.
    const std::string otherSrt =
        "1\n" + srtTime(6000) + " --> " + srtTime(9000) + "\nДругой файл\n";
    ASSERT_TRUE(writeFile(other, otherSrt));
    bridge_->setSubtitlePath(other);
    ASSERT_TRUE(bridge_->waitDrawnAheadForTesting(10000));
    int w = 0, h = 0, x = 0, y = 0;
    ASSERT_TRUE(reference.buildFromCues(parseSubtitleFile(otherSrt), 6.52,
                                        drawnTextPx(kInitialFontPx, kPicH),
                                        drawnTextPx(kInitialNextFontPx, kPicH), true, kFreezeNext,
                                        kCountdown, kBackdrop, kPicW, kPicH, overlay, w, h, x, y));
    std::vector<std::uint8_t> expected = pixels_;
    blendOverlayIntoFrame(expected.data(), kPicW, kPicH, kPicW * 4, overlay.data(), w, h, x, y,
                          1.0f);
    EXPECT_TRUE(testpixels::samePixels(frame(6.52), expected, kPicW));
    EXPECT_EQ(bridge_->frameOutcomes().drawnAhead, changes + 1) << "the new file's first text";
}

}  // namespace
