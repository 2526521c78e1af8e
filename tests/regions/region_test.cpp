// Markers, regions and colours through the stand-in's project functions. Each
// test runs in its own process: the resolved functions are process-wide.

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/host_api.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "regions/region_api.h"
#include "regions/region_cues.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"

namespace {

using standin::StandInProject;

class RegionTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandInProject::instance().clear();
        installHostApi(&standin::StandInHost::callback);
    }
    StandInProject& project() { return StandInProject::instance(); }
};

TEST_F(RegionTest, ListingMarkersAndRegions) {
    project().install();
    EXPECT_TRUE(regionEntries().empty());
    // The region is added first but starts later, so the marker at 5 must come out ahead of it:
    // entries are listed by position, not by order of adding.
    project().addRegion(10, 12, "Hello", StandInProject::nativeColor(1, 2, 3) | 0x1000000);
    project().addMarker(5, "");
    const auto list = regionEntries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].isRegion);
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[0].start, 5.0);
    EXPECT_TRUE(list[1].isRegion);
    EXPECT_EQ(list[1].name, "Hello");
    EXPECT_EQ(list[1].end, 12.0);
    EXPECT_EQ(list[1].number, 1);
    EXPECT_EQ(list[1].color & 0xFFFFFF, StandInProject::nativeColor(1, 2, 3));

    // With the two entries above, the project now holds 5002, and the listing stops at 4096.
    for (int i = 0; i < 5000; ++i) project().addMarker(20 + i, "m");
    EXPECT_EQ(regionEntries().size(), 4096u);
}

TEST_F(RegionTest, ReadinessWithTheIndexedInterface) {
    project().install();
    const LogTail log(qmlog::previewLogPath());
    EXPECT_TRUE(ensureRegionApi());
    EXPECT_TRUE(log.has("[regions] api ok=1 newset=1 enum3=0")) << log.text();
    EXPECT_FALSE(regionReadApi().useEnum);
}

TEST_F(RegionTest, ReadinessFallsBackToEnumeration) {
    StandInProject::Offer offer;
    // Losing this one function is enough to switch reading to enumeration, though the rest of the
    // offer is left at its defaults. The API still counts as ready.
    offer.getSetString = false;
    project().install(offer);
    const LogTail log(qmlog::previewLogPath());
    EXPECT_TRUE(ensureRegionApi());
    EXPECT_TRUE(log.has("[regions] api ok=1 newset=1 enum3=1")) << log.text();
    EXPECT_TRUE(regionReadApi().useEnum);
}

TEST_F(RegionTest, NothingToReadWith) {
    StandInProject::Offer offer;
    offer.indexed = false;
    offer.enumeration = false;
    project().install(offer);
    const LogTail log(qmlog::previewLogPath());
    EXPECT_FALSE(ensureRegionApi());
    EXPECT_TRUE(log.has("[regions] api ok=0 newset=0 enum3=0")) << log.text();
    // With a region present, the empty results below come from having no way to read, not from an
    // empty project.
    project().addRegion(1, 2, "x");
    EXPECT_TRUE(regionEntries().empty());
    EXPECT_TRUE(subtitleRegionCues().empty());
}

TEST_F(RegionTest, Colours) {
    project().install();
    EXPECT_EQ(rgbToHostColor(255, 0, 0), StandInProject::nativeColor(255, 0, 0) | 0x1000000);
    unsigned char r = 9, g = 9, b = 9;
    EXPECT_FALSE(hostColorToRgb(0, r, g, b));
    // The 0x1000000 bit with nothing in the low 24 bits counts as no colour, just as 0 does. A
    // refusal leaves the caller's values alone, so r is still 9.
    EXPECT_FALSE(hostColorToRgb(0x1000000, r, g, b));
    EXPECT_EQ(r, 9);
    ASSERT_TRUE(hostColorToRgb(StandInProject::nativeColor(10, 20, 30) | 0x1000000, r, g, b));
    EXPECT_EQ(r, 10);
    EXPECT_EQ(g, 20);
    EXPECT_EQ(b, 30);
}

TEST_F(RegionTest, MissingColourFunctionsWarnOnce) {
    StandInProject::Offer offer;
    offer.colors = false;
    project().install(offer);
    const LogTail log(qmlog::previewLogPath());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rgbToHostColor(255, 0, 0), 0);
    unsigned char r, g, b;
    // The low bits are not zero here, so the refusal comes from the missing function and not from
    // the no-colour case. This fourth failing call must still add no second warning.
    EXPECT_FALSE(hostColorToRgb(0x1000001, r, g, b));
    EXPECT_EQ(log.countStartingWith("[regcolors] ColorToNative=0 ColorFromNative=0"), 1)
        << log.text();
}

// Run once for each way of reading, so both must give the same cues. Of the six entries three
// remain, ordered by start (5, 5, 10): the marker, the unnamed region and the region of zero
// length are dropped.
void expectRegionCues(StandInProject& project) {
    project.addRegion(10, 12, "Hello");
    project.addMarker(11, "Marker");
    project.addRegion(3, 4, "");
    project.addRegion(5, 6, "  {\\i1}raw ");
    project.addRegion(5, 7, "second at 5");
    project.addRegion(8, 8, "empty span");
    const auto cues = subtitleRegionCues();
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].text, "  {\\i1}raw ") << "region names are not cleaned";
    EXPECT_EQ(cues[1].text, "second at 5") << "equal starts keep REAPER's order";
    EXPECT_EQ(cues[2].text, "Hello");
    EXPECT_EQ(cues[2].start, 10.0);
    EXPECT_EQ(cues[2].end, 12.0);
    EXPECT_EQ(cues[2].actor, "");
}

TEST_F(RegionTest, RegionsBecomeCuesThroughTheIndexedInterface) {
    project().install();
    expectRegionCues(project());
}

TEST_F(RegionTest, RegionsBecomeCuesThroughEnumeration) {
    StandInProject::Offer offer;
    // Without the indexed functions only enumeration is left to read with.
    offer.indexed = false;
    project().install(offer);
    expectRegionCues(project());
}

TEST_F(RegionTest, PollingIsThrottled) {
    FakeClock clock;
    project().install();
    VideoBridge bridge;
    project().addRegion(1, 2, "first");
    bridge.pollRegions();
    ASSERT_EQ(bridge.regionCuesSnapshot().size(), 1u);
    project().addRegion(3, 4, "second");
    bridge.pollRegions();
    EXPECT_EQ(bridge.regionCuesSnapshot().size(), 1u) << "within 501 ms nothing is read";
    // The wait counts from the last read, not the last poll. Polls at 0 and 500 ms do not restart
    // it, so the one at 501 ms reads again.
    clock.advance(500);
    bridge.pollRegions();
    EXPECT_EQ(bridge.regionCuesSnapshot().size(), 1u) << "500 ms later still nothing is read";
    clock.advance(1);
    bridge.pollRegions();
    EXPECT_EQ(bridge.regionCuesSnapshot().size(), 2u);
}

TEST(RegionSpans, ClampingAndEmptyHelpers) {
    const std::vector<SubtitleRegionSpan> spans = {{0, 5}, {4, 10}, {12, 20}};
    // The window 3 to 11 trims the first span to 3–5, keeps 4–10 whole and drops 12–20. The two
    // results still overlap: clamping does not merge spans.
    const auto cut = clampRegionSpans(spans, 3, 11);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].start, 3.0);
    EXPECT_EQ(cut[0].end, 5.0);
    EXPECT_EQ(cut[1].start, 4.0);
    EXPECT_EQ(cut[1].end, 10.0);
    // An empty or reversed window gives nothing, even though 4–10 covers both of its ends.
    EXPECT_TRUE(clampRegionSpans(spans, 5, 5).empty());
    EXPECT_TRUE(clampRegionSpans(spans, 6, 2).empty());
    EXPECT_TRUE(subtitleRegionSpans(0, 10).empty());
    EXPECT_TRUE(subtitleRegionsAt(1).empty());
    // Starting from 7 shows that the call itself writes -1 when no region follows.
    double next = 7;
    EXPECT_TRUE(subtitleRegionsAfter(1, &next).empty());
    EXPECT_EQ(next, -1.0);
    EXPECT_TRUE(subtitleRegionsAfter(1, nullptr).empty());
}

}  // namespace
