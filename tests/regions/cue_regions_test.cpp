// Cues to regions: the pure rules, then the whole cycle through the stand-in
// REAPER's project (each test in its own process: REAPER functions are
// resolved once per process).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/host_api.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "regions/cue_regions.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "subtitles/decode.h"
#include "subtitles/file_cache.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"
#include "support/test_seams.h"

namespace {

using standin::StandInProject;

// Builds a cue from the four fields these tests vary. An empty actor stands for a cue without a
// speaker.
SubtitleCue cue(double start, double end, const std::string& text, const std::string& actor = "") {
    SubtitleCue c;
    c.start = start;
    c.end = end;
    c.text = text;
    c.actor = actor;
    return c;
}

// A mapping writes the project time to `out` and returns false to drop the cue. This one keeps
// file seconds as they are, so expected times can be compared exactly.
const CueTimeMapping kIdentity = [](double in, double& out) {
    out = in;
    return true;
};

// The speaker goes in brackets before the text, and both are folded the same way: real line
// breaks, the two-character `\N` and `\n` of ASS, and tabs become single spaces, with the ends
// trimmed. Vertical tab and form feed are not folded. Text of nothing but whitespace gives an
// empty name, which the builder then skips.
TEST(CueRegionRules, Names) {
    const struct {
        SubtitleCue c;
        const char* name;
    } cases[] = {
        {cue(0, 1, "Hello", "Anna"), "[Anna]Hello"},
        {cue(0, 1, "  first \n  second \r\n"), "first second"},
        {cue(0, 1, "a\\Nb\\nc\tq"), "a b c q"},
        {cue(0, 1, " \n\t "), ""},
        {cue(0, 1, "x", "  Vera \n Ivanovna "), "[Vera Ivanovna]x"},
        {cue(0, 1, "\vform\ffeed"), "\vform\ffeed"},
    };
    for (const auto& c : cases) EXPECT_EQ(cueRegionName(c.c), c.name) << c.name;
}

TEST(CueRegionRules, SpeakerColoursAreTheTwentyFourOfThePalette) {
    // Colours are packed as red + green * 256 + blue * 65536. The list walks the hue circle: one
    // channel stays at 217, another at 98, and the third moves through 127, 157 and 187 between
    // them, giving six sectors of four colours.
    const std::set<int> palette = {
        217 + 98 * 256 + 98 * 65536,  217 + 127 * 256 + 98 * 65536, 217 + 157 * 256 + 98 * 65536,
        217 + 187 * 256 + 98 * 65536, 217 + 217 * 256 + 98 * 65536, 187 + 217 * 256 + 98 * 65536,
        157 + 217 * 256 + 98 * 65536, 127 + 217 * 256 + 98 * 65536, 98 + 217 * 256 + 98 * 65536,
        98 + 217 * 256 + 127 * 65536, 98 + 217 * 256 + 157 * 65536, 98 + 217 * 256 + 187 * 65536,
        98 + 217 * 256 + 217 * 65536, 98 + 187 * 256 + 217 * 65536, 98 + 157 * 256 + 217 * 65536,
        98 + 127 * 256 + 217 * 65536, 98 + 98 * 256 + 217 * 65536,  127 + 98 * 256 + 217 * 65536,
        157 + 98 * 256 + 217 * 65536, 187 + 98 * 256 + 217 * 65536, 217 + 98 * 256 + 217 * 65536,
        217 + 98 * 256 + 187 * 65536, 217 + 98 * 256 + 157 * 65536, 217 + 98 * 256 + 127 * 65536,
    };
    std::set<int> seen;
    // 3000 names over 24 colours is about 125 for each if spread evenly, enough for a missing hue
    // to mean a broken choice and not bad luck. The assertion stops at the first colour outside
    // the palette.
    for (int i = 0; i < 3000; ++i) {
        const int colour = cueActorColor("speaker " + std::to_string(i));
        ASSERT_TRUE(palette.count(colour)) << colour;
        seen.insert(colour);
    }
    EXPECT_EQ(seen, palette) << "every hue is reached";
    EXPECT_EQ(cueActorColor("Анна"), cueActorColor("Анна"));
    // No speaker gives 0, which is not in the palette, so it can't be confused with a speaker's
    // colour.
    EXPECT_EQ(cueActorColor(""), 0);
}

TEST(CueRegionRules, Signatures) {
    const std::vector<SubtitleCue> cues = {cue(1, 2, "a", "x"), cue(3, 4, "b")};
    const std::string sig = cueRegionSignature("/f.srt", cues);
    // The length is fixed at 16 lower-case hex digits, even for an empty path with no cues.
    EXPECT_EQ(sig.size(), 16u);
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cueRegionSignature("", {}).size(), 16u);
    EXPECT_EQ(cueRegionSignature("/f.srt", cues), sig);
    // Each copy differs from the original in exactly one respect, so a field left out of the
    // signature fails its own check. An edit that went unnoticed would leave stale regions in the
    // project.
    std::vector<std::vector<SubtitleCue>> changed(5, cues);
    // A shift of a ten-millionth of a second must count, so times can't be rounded to milliseconds
    // before hashing.
    changed[0][0].start = 1.0000001;
    changed[1][1].end = 5;
    changed[2][0].text = "A";
    changed[3][1].actor = "y";
    changed[4].pop_back();
    for (const auto& c : changed) EXPECT_NE(cueRegionSignature("/f.srt", c), sig);
    EXPECT_NE(cueRegionSignature("/g.srt", cues), sig);
}

TEST(CueRegionRules, BuildingAndMatching) {
    std::vector<SubtitleCue> many;
    // Each cue has a length and a name, so only the limit can reduce the count.
    for (int i = 0; i < 6000; ++i) many.push_back(cue(i, i + 0.5, "line " + std::to_string(i)));
    EXPECT_EQ(buildCueRegions(many, kIdentity, 5000).size(), 5000u);
    EXPECT_TRUE(buildCueRegions(many, kIdentity, 0).empty());
    // An empty mapping must be tested for before use: calling an empty std::function throws.
    EXPECT_TRUE(buildCueRegions(many, CueTimeMapping(), 10).empty());

    // Four of the five cues fall out, each for its own reason: no length, empty text, whitespace
    // only, and a refusal by the mapping.
    const std::vector<SubtitleCue> mixed = {cue(1, 1, "zero length"), cue(2, 3, ""),
                                            cue(4, 5, "  \n "), cue(6, 7, "kept", "Anna"),
                                            cue(8, 9, "dropped by mapping")};
    // The mapping fills `out` even when it returns false, so the builder has to go by the return
    // value. The cue at 6 passes and lands at 106; the one at 8 is refused.
    const auto regions = buildCueRegions(
        mixed,
        [](double in, double& out) {
            out = in + 100;
            return in < 8;
        },
        10);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].name, "[Anna]kept");
    EXPECT_EQ(regions[0].start, 106.0);
    const int colour = cueActorColor("Anna");
    // The builder splits the packed colour into bytes: red is the lowest and blue is the third.
    EXPECT_EQ(regions[0].red, colour & 0xFF);
    EXPECT_EQ(regions[0].blue, (colour >> 16) & 0xFF);

    std::vector<RegionEntry> listed(3);
    // The first entry matches in name and start but isn't a region. The second is 0.0000005 s off,
    // inside the tolerance, and wins over the exact third because it is listed earlier. The result
    // is its index in the list, 1, not the 2 in its first field.
    listed[0] = {1, false, 5.0, 5.0, "x", 0};
    listed[1] = {2, true, 5.0000005, 6.0, "x", 0};
    listed[2] = {3, true, 5.0, 6.0, "x", 0};
    EXPECT_EQ(findLedgerRegion(listed, 5.0, "x"), 1)
        << "regions only, first in list order, within 1e-6 s";
    EXPECT_EQ(findLedgerRegion(listed, 5.01, "x"), -1);
    EXPECT_EQ(findLedgerRegion(listed, 5.0, "X"), -1);
    // A region is coloured only if its colour bits are zero and the speaker has a colour.
    // 0x1000000 is just the custom flag with colour 0, so it qualifies; 0x1000001 already holds a
    // colour and is left alone.
    EXPECT_TRUE(regionNeedsActorColor(0x1000000, 5));
    EXPECT_FALSE(regionNeedsActorColor(0x1000001, 5));
    EXPECT_FALSE(regionNeedsActorColor(0, 0));
}

// The conversion through the stand-in REAPER, as the idle pass runs it.
class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testseam::unlinkSegment();
        project().clear();
        project().install();
        installHostApi(&standin::StandInHost::callback);
        // mkdtemp replaces the X's in place, so it needs a writable array, not a string literal.
        char dir[] = "/tmp/qm-conv-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/script.ass";
        // Each pass here must see its file parsed, however slow the machine.
        setParseWaitForTesting(kSlowMachineParseWaitMs);
        bridge_ = std::make_unique<VideoBridge>();
    }
    void TearDown() override {
        // The bridge goes first, before its script directory and the shared segment are removed.
        bridge_.reset();
        setParseWaitForTesting(0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        testseam::unlinkSegment();
    }
    static StandInProject& project() { return StandInProject::instance(); }
    // Rewrites the whole script with three cues starting at 1, 3 and 5 s; only the middle text
    // varies. The temporary stream closes at the end of the statement, so the file is complete
    // when the next pass reads it.
    void writeScript(const std::string& secondText) {
        std::ofstream(path_) << "[Events]\n"
                             << "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,Hello\n"
                             << "Dialogue: 0,0:00:03.00,0:00:04.50,Default,Борис,0,0,0,,"
                             << secondText << "\n"
                             << "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,No actor\n";
    }
    // Names come in the project's listing order, with plain markers left out, so tests can check
    // order as well as content.
    std::vector<std::string> regionNames() const {
        std::vector<std::string> names;
        for (const auto& m : project().list()) {
            if (m.isRegion) names.push_back(m.name);
        }
        return names;
    }
    // Declared before the bridge, so it is destroyed after it and the fake time outlives the
    // bridge's use of it.
    FakeClock clock_;  // the conversion's throttle and the file cache's age
    std::string dir_;
    std::string path_;
    std::unique_ptr<VideoBridge> bridge_;
};

TEST_F(ConversionTest, WholeCycle) {
    writeScript("Привет");
    bridge_->setSubtitlePath(path_);
    project().addRegion(20, 21, "user region");
    project().addRegion(1, 2,
                        "[Anna]Hello");  // the user's own copy of a cue: taken over, recoloured

    // A tail counts only lines logged after it was created, so it has to exist before the pass
    // under test.
    LogTail log(qmlog::previewLogPath());
    bridge_->syncCueRegions();
    EXPECT_EQ(regionNames().size(), 2u) << "off: nothing happens";

    bridge_->setParam(kParamConvertToRegions, 1.0f);
    bridge_->syncCueRegions();
    const auto list = project().list();
    // The listing follows start times: 1, 3, 5, then the user's region at 20, although that one
    // was added first.
    const std::vector<std::string> expected = {"[Anna]Hello", "[Борис]Привет", "No actor",
                                               "user region"};
    EXPECT_EQ(regionNames(), expected) << "no duplicate of [Anna]Hello";
    for (const auto& m : list) {
        if (m.name == "[Anna]Hello") {
            const int c = cueActorColor("Anna");
            EXPECT_EQ(m.color,
                      StandInProject::nativeColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF) |
                          0x1000000);
        }
        if (m.name == "No actor") {
            EXPECT_EQ(m.color, 0x1000000) << "colour 0 with the custom flag";
        }
        if (m.name == "user region") {
            EXPECT_EQ(m.color, 0) << "untouched";
        }
    }
    // The counts add up to the three cues: one region taken over and two new. One was recoloured
    // (Anna's) and one has no colour (the cue without a speaker). The signature is left open
    // because it depends on the random temporary path.
    EXPECT_EQ(log.countStartingWith("[cueregions] '" + path_ +
                                    "': удалено=0 своих=1 новых=2 докрашено=1 без-сеттера=0 "
                                    "без-цвета=1 уже-покрашено=0 sig="),
              1)
        << log.text();

    // Nothing changed: nothing happens, nothing is logged.
    const int edits = project().edits();
    // Time moves on first, so that the silence shows an unchanged signature and not just the
    // throttle. The edit counter would also catch a delete and re-add that ends in the same list.
    clock_.advance(520);
    LogTail quiet(qmlog::previewLogPath());
    bridge_->syncCueRegions();
    EXPECT_EQ(project().edits(), edits);
    EXPECT_EQ(quiet.countStartingWith("[cueregions]"), 0);

    // One cue's text changes: the set is replaced within about 2.5 s of idle calls.
    writeScript("Пока");
    bool replaced = false;
    // The clock moves in small steps because the throttle and the file cache's age both have to
    // run out before the new text is seen.
    for (int i = 0; i < 40 && !replaced; ++i) {
        clock_.advance(100);
        bridge_->syncCueRegions();
        const auto names = regionNames();
        replaced = std::find(names.begin(), names.end(), "[Борис]Пока") != names.end();
    }
    EXPECT_TRUE(replaced);
    EXPECT_EQ(regionNames(),
              (std::vector<std::string>{"[Anna]Hello", "[Борис]Пока", "No actor", "user region"}));

    // Off: exactly the ledger's regions go (the taken-over one too).
    bridge_->setParam(kParamConvertToRegions, 0.0f);
    LogTail off(qmlog::previewLogPath());
    bridge_->syncCueRegions();
    EXPECT_EQ(regionNames(), std::vector<std::string>{"user region"});
    EXPECT_TRUE(off.has("[cueregions] галочка снята: удалено своих регионов=3")) << off.text();

    // On again: converts at once.
    bridge_->setParam(kParamConvertToRegions, 1.0f);
    bridge_->syncCueRegions();
    EXPECT_EQ(regionNames().size(), 4u);
}

TEST_F(ConversionTest, ABeatingCompanionConvertsInstead) {
    writeScript("x");
    bridge_->setSubtitlePath(path_);
    bridge_->setParam(kParamConvertToRegions, 1.0f);
    // The companion opens the segment the bridge created in SetUp, so it can't be opened earlier.
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    LogTail log(qmlog::captureLogPath());
    bridge_->syncCueRegions();  // the first beat seen is only a baseline: converts
    EXPECT_EQ(regionNames().size(), 3u);
    // Switching off clears the regions first; otherwise the later empty list couldn't show that
    // the bridge held back.
    bridge_->setParam(kParamConvertToRegions, 0.0f);
    bridge_->syncCueRegions();
    EXPECT_TRUE(regionNames().empty());

    bridge_->setParam(kParamConvertToRegions, 1.0f);
    // The beat now differs from the baseline taken by the first pass, and that change is what
    // marks the companion as alive.
    companion.beat();
    bridge_->syncCueRegions();
    EXPECT_TRUE(regionNames().empty()) << "the companion is alive: it converts";
    EXPECT_EQ(log.countStartingWith("[cueregions] расширение живо — конвертацию делает оно"), 1);
}

TEST_F(ConversionTest, ManyCuesMakeAtMostFiveThousandRegions) {
    std::ofstream out(path_);
    for (int i = 0; i < 6000; ++i) {
        // Starts rise by 10 in the fraction field and by one second every 60 cues; cue 3725 starts
        // at 00:1:2,50. The shared end at 99 hours gives each cue a positive length, so only the
        // region limit can drop any.
        out << i + 1 << "\n00:" << (i / 60) / 60 % 60 << ":" << (i / 60) % 60 << "," << i % 60 * 10
            << " --> 99:00:00,000\ncue " << i << "\n\n";
    }
    // Closing flushes the buffered tail, so the bridge reads all 6000 cues.
    out.close();
    path_ = dir_ + "/script.ass";
    const std::string srt = dir_ + "/many.srt";
    std::rename(path_.c_str(), srt.c_str());
    bridge_->setSubtitlePath(srt);
    bridge_->setParam(kParamConvertToRegions, 1.0f);
    bridge_->syncCueRegions();
    EXPECT_EQ(regionNames().size(), 5000u);
}

// Regions listed after the 4096th entry of a busy project are still found
// again: the conversion replaces its own set instead of piling up copies.
TEST_F(ConversionTest, ItsOwnRegionsAreFoundBehindABusyProject) {
    // 4200 regions, all before the first cue: the cues come after them in the listing.
    for (int i = 0; i < 4200; ++i)
        project().addRegion(i * 0.0002, i * 0.0002 + 0.0001, "busy " + std::to_string(i));
    // The last busy region ends at 0.8399 s, before the first cue at 1 s, so the three cue regions
    // take positions 4201 to 4203.
    writeScript("first");
    bridge_->setSubtitlePath(path_);
    bridge_->setParam(kParamConvertToRegions, 1.0f);
    bridge_->syncCueRegions();
    ASSERT_EQ(project().list().size(), 4203u);
    writeScript("second");
    for (int i = 0; i < 30; ++i) {
        clock_.advance(100);
        bridge_->syncCueRegions();
    }
    // If the search stopped at entry 4096, the old three would not be found and the new ones would
    // be added beside them, giving 4206.
    const auto names = regionNames();
    EXPECT_EQ(names.size(), 4203u) << "the old set was deleted, not left behind";
    EXPECT_NE(std::find(names.begin(), names.end(), "[Борис]second"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "[Борис]first"), names.end());
}

// A Windows-1251 SubRip file without speakers: the regions are exactly what
// `qm-subs regions` shows for it (the same builder on the same cues).
TEST_F(ConversionTest, Windows1251FileWithoutSpeakers) {
    const std::string file = std::string(QM_FIXTURES) + "/cp1251_crlf.srt";
    bridge_->setSubtitlePath(file);
    bridge_->setParam(kParamConvertToRegions, 1.0f);
    bridge_->syncCueRegions();
    std::string bytes;
    ASSERT_TRUE(readSubtitleFileBytes(file, bytes));
    // The expectation runs the same reader, parser and builder directly, so the comparison covers
    // what the bridge adds: mapping, writing and colouring.
    const auto expected = buildCueRegions(parseSubtitleFile(bytes), kIdentity, kMaxCueRegions);
    const auto listed = project().list();
    // The sizes must match before the loop, which indexes both lists by the same position.
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, expected[i].name);
        EXPECT_EQ(listed[i].start, expected[i].start);
        EXPECT_EQ(listed[i].end, expected[i].end);
        EXPECT_EQ(listed[i].color, 0x1000000) << "no speaker: colour 0 with the custom flag";
    }
    // Both sides share the decoder, so a wrong decoding would still compare equal above. This
    // literal pins the actual text.
    EXPECT_EQ(listed[0].name, "Привет… Как дела?");
}

TEST_F(ConversionTest, WithoutMarkerFunctionsNothingIsWritten) {
    StandInProject::Offer offer;
    offer.editing = false;
    // Reinstalls the project without its editing functions. It has to come before the first pass,
    // where the conversion looks for them.
    project().install(offer);
    writeScript("x");
    bridge_->setSubtitlePath(path_);
    bridge_->setParam(kParamConvertToRegions, 1.0f);
    LogTail log(qmlog::previewLogPath());
    bridge_->syncCueRegions();
    EXPECT_TRUE(regionNames().empty());
    EXPECT_TRUE(
        log.has("[cueregions] AddProjectMarker2/DeleteProjectMarker недоступны — конвертация off"));
}

// Two cues with the same name and start are two regions, each its own: on
// take-over and on deletion. A cue without a speaker leaves a user's
// uncoloured region as it was instead of painting it black.
TEST_F(ConversionTest, TwinCuesAndTakingOverWithoutASpeaker) {
    // The twins differ only in their end, 2 and 3 s, while matching goes by start and name. A
    // region matched once must therefore not be matched again for the second cue.
    std::ofstream(path_) << "[Events]\n"
                         << "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,Same\n"
                         << "Dialogue: 0,0:00:01.00,0:00:03.00,Default,Anna,0,0,0,,Same\n"
                         << "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,No actor\n";
    project().addRegion(1, 2, "[Anna]Same");
    project().addRegion(1, 3, "[Anna]Same");
    project().addRegion(5, 6, "No actor");
    bridge_->setSubtitlePath(path_);
    auto count = [&](const std::string& name) {
        const auto names = regionNames();
        return std::count(names.begin(), names.end(), name);
    };
    // The first round takes over the user's three regions. Switching off deletes them, so the
    // second round starts from an empty project and has to create its own.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bridge_->setParam(kParamConvertToRegions, 1.0f);
        bridge_->syncCueRegions();
        EXPECT_EQ(count("[Anna]Same"), 2) << "each cue takes over or makes its own region";
        EXPECT_EQ(count("No actor"), 1);
        for (const auto& m : project().list()) {
            // Checked only in the first round: a region the conversion creates for a cue without a
            // speaker gets the custom flag, so its colour is not 0.
            if (m.name == "No actor" && round == 0) {
                EXPECT_EQ(m.color, 0) << "a taken-over region keeps having no colour";
            }
        }
        bridge_->setParam(kParamConvertToRegions, 0.0f);
        bridge_->syncCueRegions();
        EXPECT_TRUE(regionNames().empty()) << "switching off removes both twins";
    }
}

}  // namespace
