// qm-subs as a user runs it: real files in, JSON and exit codes out.

#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "common/png_io.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

// These files are shared by the tests and are only read in place. A test that edits one first
// takes its own with copy().
const std::string kFixtures = QM_FIXTURES;

// The two streams are kept apart because JSON comes on standard output and remarks on standard
// error. Mixed together they could not be parsed. A status of -1 means the tool did not exit
// normally.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps CRLF and the byte-order mark as they are, which the byte-for-byte comparisons
// need. A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Arguments are passed without a shell so that texts need no quoting.
ToolRun qmSubs(const std::vector<std::string>& args) {
    // mkstemp writes the final name over the X's, so the templates must be writable arrays and not
    // pointers to literals. Using files instead of pipes means that the tool cannot block on a
    // full pipe while nobody reads.
    char outPath[] = "/tmp/qm-subs-out-XXXXXX";
    char errPath[] = "/tmp/qm-subs-err-XXXXXX";
    const int outFd = ::mkstemp(outPath);
    const int errFd = ::mkstemp(errPath);
    ToolRun run;
    const pid_t pid = ::fork();
    // In the child, descriptors 1 and 2 are pointed at the files before execv, and the new program
    // inherits them.
    if (pid == 0) {
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // execv wants an array of pointers closed by a null pointer. The pointers lead into the
        // strings of `args`, which stay alive until the program is replaced. The const_casts only
        // suit its signature, as execv does not change the texts.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(QM_SUBS_TOOL));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // If execv returns at all it has failed. The child then leaves with 127, a status no test
        // expects, and uses _exit so that it does not flush or tear down what it copied from the
        // parent.
        argv.push_back(nullptr);
        ::execv(QM_SUBS_TOOL, argv.data());
        ::_exit(127);
    }
    // The parent waits before reading, so the files hold the whole output by then.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ::close(outFd);
    ::close(errFd);
    // The files are opened again by name because the parent's descriptors share their position
    // with the child's, which stands at the end of what was written.
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    ::unlink(outPath);
    ::unlink(errPath);
    return run;
}

// Each test gets its own folder and works there through copy() and folder(). The folder comes from
// a member, so it is made when the test object is built, and SetUp merely confirms that this
// worked before any path is derived from it.
class QmSubsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.made());
        dir_ = folder_.path();
    }
    // Keeps the fixture's file name, so messages that quote it can be checked, and returns the
    // path of the copy. Tests that change a subtitle file work on this copy.
    std::string copy(const std::string& fixture) {
        const std::string path = dir_ + "/" + fixture;
        std::ofstream(path, std::ios::binary) << readFile(kFixtures + "/" + fixture);
        return path;
    }
    // Lists hidden names too (ls -A), so a temporary file starting with a dot is noticed as well.
    // Each entry keeps its line break, which does no harm because the tests look at the number of
    // entries alone.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        FILE* p = ::popen(("ls -A '" + dir_ + "'").c_str(), "r");
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) names.emplace_back(line);
        if (p) ::pclose(p);
        return names;
    }
    testtmp::TempFolder folder_{"qm-subs-test"};
    std::string dir_;
};

TEST_F(QmSubsTest, CuesOfAWindows1251File) {
    const ToolRun r = qmSubs({"cues", kFixtures + "/cp1251_crlf.srt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("encoding Windows-1251, format SubRip, 2 cues"), std::string::npos)
        << r.err;
    // The JSON is UTF-8 whatever the encoding of the file, so it can be compared with the literals
    // here.
    const auto cues = nlohmann::json::parse(r.out);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0]["text"], "Привет… Как дела?");
    EXPECT_EQ(cues[1]["text"], "Квартира №5\n— Да.");
    // 1.0 and 2.5 have exact binary forms, so plain equality is enough.
    EXPECT_EQ(cues[0]["start"].get<double>(), 1.0);
    EXPECT_EQ(cues[0]["end"].get<double>(), 2.5);
    EXPECT_EQ(cues[1]["index"], 1);
    // SubRip cues carry no actor. The field is then present and empty rather than missing.
    EXPECT_EQ(cues[1]["actor"], "");
}

TEST_F(QmSubsTest, CuesOfAnAssScriptSortedWithActors) {
    const ToolRun r = qmSubs({"cues", kFixtures + "/two_speakers.ass"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("encoding UTF-8, format Advanced SubStation, 3 cues"), std::string::npos)
        << r.err;
    const auto cues = nlohmann::json::parse(r.out);
    ASSERT_EQ(cues.size(), 3u);
    // The list is sorted by start time, while `index` keeps the cue's place in the file. The
    // script's first line starts at 4.0 s, so it comes last here with index 0. set-text takes this
    // same index.
    const struct {
        int index;
        double start;
        double end;
        const char* actor;
        const char* text;
    } expected[] = {
        {1, 1.0, 3.5, "Анна", "Hello, world\nTwo lines"},
        {2, 2.0, 2.75, "Анна", "Overlap"},
        {0, 4.0, 6.0, "Борис", "Second, in order"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cues[i]["index"], expected[i].index);
        EXPECT_EQ(cues[i]["start"].get<double>(), expected[i].start);
        EXPECT_EQ(cues[i]["end"].get<double>(), expected[i].end);
        EXPECT_EQ(cues[i]["actor"], expected[i].actor);
        EXPECT_EQ(cues[i]["text"], expected[i].text);
    }
}

TEST_F(QmSubsTest, TimesRoundTripExactly) {
    const std::string path = dir_ + "/odd.srt";
    // The second cue has a one-digit hour, a point instead of a comma and no number line, and is
    // accepted too.
    std::ofstream(path) << "00:00:00,1 --> 00:00:01,3333333\nA\n\n1:02:03.456 --> 1:02:03.457\nB\n";
    const ToolRun r = qmSubs({"cues", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto cues = nlohmann::json::parse(r.out);
    EXPECT_EQ(cues[0]["start"].get<double>(), 0.001);  // one SubRip digit: milliseconds
    // Exact equality is intended: the printed number needs enough digits to be read back as the
    // same double. Rounding to milliseconds would give 1.333 and fail.
    EXPECT_EQ(cues[0]["end"].get<double>(), 1.3333333);
    // Written as a sum because adding hours, minutes and seconds in floating point may differ in
    // the last bit from the literal 3723.456.
    EXPECT_EQ(cues[1]["start"].get<double>(), 1 * 3600.0 + 2 * 60.0 + 3.456);
}

TEST_F(QmSubsTest, AtAnswersCurrentNextAndCountdown) {
    const std::string file = kFixtures + "/two_speakers.ass";
    // The cues run 1.0 to 3.5 (index 1), 2.0 to 2.75 (index 2) and 4.0 to 6.0 (index 0). Freeze
    // matters in the gaps: at 3.6 s it keeps the coming cue as next, and without it next is null.
    const struct {
        const char* seconds;
        bool freeze;
        nlohmann::json current;
        nlohmann::json next;
        // The next cue's start minus the time asked for. At 2.5 s that is 4.0 - 2.5 = 1.5, shown
        // rounded up as 2. At 3.0 s the next cue in start order is index 2, which began at 2.0, so
        // the value is -1.0 and the countdown stops at 0.
        double until;
        const char* countdown;
        // Cases with nothing on spell out an empty array, because an empty pair of braces would
        // make a JSON null and not compare equal to [].
        nlohmann::json showing;  // every cue on, in start order
    } cases[] = {
        // overlap: the later cue is current, both show
        {"2.5", false, 2, 0, 1.5, "2с", {1, 2}},
        // next after the showing cue already started
        {"3.0", false, 1, 2, -1.0, "0с", {1}},
        // between cues without freeze
        {"3.6", false, nullptr, nullptr, 0.0, "", nlohmann::json::array()},
        {"3.6", true, nullptr, 0, 0.4, "1с", nlohmann::json::array()},
        {"0", true, nullptr, 1, 1.0, "1с", nlohmann::json::array()},
        {"4", true, 0, nullptr, 0.0, "", {0}},
        {"7", true, nullptr, nullptr, 0.0, "", nlohmann::json::array()},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Freeze is the plug-in's initial setting: the default; --freeze is still taken.
        std::vector<std::string> args = {"at", file, c.seconds};
        if (!c.freeze) args.push_back("--no-freeze");
        // `n` is raised in freeze cases alone, since && stops early for the others. Every second
        // freeze case passes the option explicitly, so the default and the spelled-out form are
        // both exercised: 3.6 and 4 run without it, 0 and 7 with it.
        if (c.freeze && ++n % 2 == 0) args.push_back("--freeze");
        const ToolRun r = qmSubs(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["current"], c.current) << c.seconds;
        EXPECT_EQ(j["next"], c.next) << c.seconds;
        // 4.0 - 3.6 need not give the double nearest to 0.4, so this comparison allows a few units
        // in the last place.
        EXPECT_DOUBLE_EQ(j["secondsUntil"].get<double>(), c.until) << c.seconds;
        EXPECT_EQ(j["countdown"], c.countdown) << c.seconds;
        EXPECT_EQ(j["showing"], c.showing) << c.seconds;
    }
}

TEST_F(QmSubsTest, CuesShowStylesAndPlacementOnlyWhereTheFileSetsThem) {
    const ToolRun plain = qmSubs({"cues", kFixtures + "/cp1251_crlf.srt"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const auto& cue : nlohmann::json::parse(plain.out)) {
        // Five fields are index, start, end, actor and text. A sixth would mean that styles or
        // placement was written for a cue that sets neither.
        EXPECT_EQ(cue.size(), 5u) << cue.dump();
    }
    // Only the one italic word of the script.
    const ToolRun speakers = qmSubs({"cues", kFixtures + "/two_speakers.ass"});
    ASSERT_EQ(speakers.status, 0) << speakers.err;
    for (const auto& cue : nlohmann::json::parse(speakers.out)) {
        if (cue["index"] == 0) {
            // `begin` is included and `end` is not, counted in the text after its tags are
            // removed: "Second" takes 0 to 6.
            EXPECT_EQ(cue["styles"],
                      nlohmann::json::parse(R"([{"begin": 0, "end": 6, "flags": ["italic"]}])"));
            EXPECT_EQ(cue.size(), 6u) << cue.dump();
        } else {
            EXPECT_EQ(cue.size(), 5u) << cue.dump();
        }
    }
    const std::string srt = dir_ + "/styled.srt";
    // The first cue mixes a placement override with an italic tag, and the second has neither.
    // Both kinds of tag must vanish from the text, so "Top" occupies 0 to 3 of "Top line".
    std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}<i>Top</i> line\n\n"
                          "2\n00:00:03,000 --> 00:00:04,000\nPlain\n";
    const ToolRun r = qmSubs({"cues", srt});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto cues = nlohmann::json::parse(r.out);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0]["text"], "Top line");
    EXPECT_EQ(cues[0]["styles"],
              nlohmann::json::parse(R"([{"begin": 0, "end": 3, "flags": ["italic"]}])"));
    EXPECT_EQ(cues[0]["placement"], nlohmann::json::parse(R"({"anchor": 8})"));
    EXPECT_FALSE(cues[1].contains("styles"));
    EXPECT_FALSE(cues[1].contains("placement"));

    const std::string ass = dir_ + "/placed.ass";
    // This script has no Format line and gives only the width of its play area, so the reader has
    // to fall back on defaults for both.
    std::ofstream(ass) << "[Script Info]\nPlayResX: 1280\n\n[Events]\n"
                          "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,"
                          "{\\pos(640,100)\\b1\\u1}Sign{\\s1} off\n";
    const ToolRun placed = qmSubs({"cues", ass});
    ASSERT_EQ(placed.status, 0) << placed.err;
    const auto sign = nlohmann::json::parse(placed.out).at(0);
    // Styles add up along the text. "Sign" is bold and underlined, and \s1 before " off" adds
    // strike without ending the other two, so a new run begins at 4 and ends at 8.
    EXPECT_EQ(sign["styles"], nlohmann::json::parse(R"([
        {"begin": 0, "end": 4, "flags": ["bold", "underline"]},
        {"begin": 4, "end": 8, "flags": ["bold", "underline", "strike"]}])"));
    // The anchor is 2 because the cue sets none, and 1024 is the height supplied for a play area
    // 1280 wide. The position makes sense only relative to that size, which is why playRes comes
    // with it.
    EXPECT_EQ(
        sign["placement"],
        nlohmann::json::parse(R"({"anchor": 2, "pos": [640, 100], "playRes": [1280, 1024]})"));
}

TEST_F(QmSubsTest, SetTextKeepsEncodingLineEndsAndEverythingElse) {
    const std::string srt = copy("cp1251_crlf.srt");
    const std::string before = readFile(srt);
    const ToolRun r = qmSubs({"set-text", srt, "0", "Новый текст…"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = readFile(srt);
    // The expected file is the original with one stretch of bytes swapped. Comparing whole files
    // this way catches a change anywhere else, such as a converted line end or a renumbered cue.
    std::string expected = before;
    // In Windows-1251 each letter is one byte, and so is the ellipsis, \x85. The old text has 17
    // bytes and the new one 12, so the file becomes 5 bytes shorter.
    const std::string oldText = "\xCF\xF0\xE8\xE2\xE5\xF2\x85 \xCA\xE0\xEA \xE4\xE5\xEB\xE0?";
    const std::string newText = "\xCD\xEE\xE2\xFB\xE9 \xF2\xE5\xEA\xF1\xF2\x85";
    // Has to stop the test here: replacing at npos would throw.
    ASSERT_NE(expected.find(oldText), std::string::npos);
    expected.replace(expected.find(oldText), oldText.size(), newText);
    EXPECT_EQ(after, expected) << "only the one cue's bytes change, in Windows-1251 with CRLF";

    const std::string ass = copy("two_speakers.ass");
    // Index 2 is the third Dialogue line of the file. The line break in the argument must be
    // stored as \N, because a Dialogue entry ends at the end of its line.
    ASSERT_EQ(qmSubs({"set-text", ass, "2", "Поздно\nочень"}).status, 0);
    const std::string assAfter = readFile(ass);
    EXPECT_EQ(assAfter.compare(0, 3, "\xEF\xBB\xBF"), 0) << "the byte-order mark is kept";
    EXPECT_NE(
        assAfter.find("Dialogue: 0,0:00:02.00,0:00:02.75,Default,Анна,0,0,0,,Поздно\\Nочень\n"),
        std::string::npos);
    // The italic tags of another cue are still there, which shows that untouched cues are not
    // rebuilt from their plain text.
    EXPECT_NE(assAfter.find("{\\i1}Second{\\i0}, in order"), std::string::npos);
    EXPECT_EQ(folder().size(), 2u) << "no temporary file is left behind";
}

TEST_F(QmSubsTest, RefusalsLeaveTheFileAlone) {
    const std::string srt = copy("cp1251_crlf.srt");
    const std::string before = readFile(srt);
    // Status 1 goes with requests that this file cannot meet: no such cue, letters that its
    // encoding lacks, or no file at all. Status 2 goes with arguments that are wrong for any file.
    // Index 2 is the first one past the end of a file with two cues.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"set-text", srt, "2", "x"}, 1, "has no cue with index 2 (it has 2 cues"},
        {{"set-text", srt, "0", "日本語"}, 1, "Windows-1251 file"},
        {{"set-text", srt, "0", "  \n "}, 2, "must not be blank"},
        {{"set-text", srt, "-1", "x"}, 2, "INDEX must be"},
        {{"set-text", srt, "one", "x"}, 2, "INDEX must be"},
        {{"set-text", srt}, 2, "takes FILE INDEX TEXT"},
        {{"set-text", dir_ + "/missing.srt", "0", "x"}, 1, "missing.srt"},
    };
    for (const auto& c : cases) {
        const ToolRun r = qmSubs(c.args);
        EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(readFile(srt), before) << c.says;
    }
    // The copy is still alone in the folder: no temporary file was left, and the missing file was
    // not created by the attempt to edit it.
    EXPECT_EQ(folder().size(), 1u);
}

TEST_F(QmSubsTest, RenderDrawsTheOverlayOntoATestPicture) {
    const std::string png = dir_ + "/frame.png";
    // At 2.5 s two cues overlap and a third is still to come, so the main text, the next line and
    // the countdown all have something to show.
    const ToolRun r = qmSubs({"render", kFixtures + "/two_speakers.ass", "2.5", "--size",
                              "1280x720", "--next", "--countdown", "-o", png});
    ASSERT_EQ(r.status, 0) << r.err;
    // "overlay WxH at (X,Y), main N px, next M px"
    int w = 0, h = 0, x = 0, y = 0, mainPx = 0, nextPx = 0;
    // sscanf returns how many values it filled, so 6 means the whole line had the expected form.
    // The numbers below come from the tool's own report and not from measuring the picture.
    ASSERT_EQ(
        std::sscanf(r.err.c_str(), "qm-subs: overlay %dx%d at (%d,%d), main %d px, next %d px", &w,
                    &h, &x, &y, &mainPx, &nextPx),
        6)
        << r.err;
    EXPECT_EQ(mainPx, 36) << "27 px scaled to 720 lines";
    EXPECT_EQ(nextPx, 17);
    EXPECT_EQ(x, (1280 - w) / 2) << "centred";
    // The lower edge y + h lies at 720 - 28 = 692, so the bottom margin is 28 px at this size.
    EXPECT_EQ(y, 720 - (h + 28)) << "resting the bottom margin above the edge";
    const std::string bytes = readFile(png);
    ASSERT_GT(bytes.size(), 8u);
    // Byte 0 of a PNG is 0x89 and the three letters follow it, which makes this enough to
    // recognise the format.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");

    // The last cue ends at 6 s, so 100 s is past everything. Having nothing to draw is reported
    // but is no error.
    const ToolRun empty =
        qmSubs({"render", kFixtures + "/two_speakers.ass", "100", "--size", "640x360", "-o", png});
    EXPECT_EQ(empty.status, 0);
    EXPECT_NE(empty.err.find("nothing to draw at 100.000 s"), std::string::npos) << empty.err;

    // These are refused with status 2 as usage errors, each for one missing or out-of-range option
    // while the rest of the command is valid.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{"render", kFixtures + "/two_speakers.ass", "1", "-o", png}, "needs --size WxH"},
        {{"render", kFixtures + "/two_speakers.ass", "1", "--size", "8193x10", "-o", png},
         "--size takes WxH"},
        {{"render", kFixtures + "/two_speakers.ass", "1", "--size", "64x64"}, "needs -o OUT.png"},
        {{"render", kFixtures + "/two_speakers.ass", "1", "--size", "64x64", "--main-px", "0", "-o",
          png},
         "--main-px takes 1 to 240"},
    };
    for (const auto& b : bad) {
        const ToolRun e = qmSubs(b.args);
        EXPECT_EQ(e.status, 2) << b.says;
        EXPECT_NE(e.err.find(b.says), std::string::npos) << e.err;
    }
}

TEST_F(QmSubsTest, RenderSaysWhatItLeftOutAndNeverNothingWhileACueShows) {
    const std::string png = dir_ + "/frame.png";
    const std::string srt = dir_ + "/tall.srt";
    // The blank line that ends the cue is added when the file is written, not here. The loop
    // further down can therefore lengthen the same cue from 40 to 100 lines.
    std::string text = "1\n00:00:01,000 --> 00:00:04,000\n";
    for (int i = 1; i <= 40; ++i) text += "line " + std::to_string(i) + "\n";
    std::ofstream(srt, std::ios::binary) << text << "\n";

    const ToolRun cut = qmSubs({"render", srt, "2", "--size", "1280x720", "-o", png});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("qm-subs: overlay "), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("line(s) left out"), std::string::npos) << cut.err;
    // 40 lines do not fit the picture but are all laid out, so the number left out is exact and
    // must not be worded as a lower bound.
    EXPECT_EQ(cut.err.find("at least"), std::string::npos) << "40 lines are counted" << cut.err;
    EXPECT_EQ(cut.err.find("nothing to draw"), std::string::npos) << cut.err;

    // Past a block's 64 lines the text is not wrapped to its end: the count
    // is a floor, and says so.
    for (int i = 41; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
    // The file now holds one cue of 100 lines, past the 64 that are wrapped, so the remainder
    // cannot be counted exactly.
    std::ofstream(srt, std::ios::binary | std::ios::trunc) << text << "\n";
    const ToolRun wall = qmSubs({"render", srt, "2", "--size", "1280x720", "-o", png});
    ASSERT_EQ(wall.status, 0) << wall.err;
    EXPECT_NE(wall.err.find("qm-subs: at least "), std::string::npos) << wall.err;

    // Portrait and 4K pictures are drawn at their own size.
    for (const char* size : {"1080x1920", "3840x2160"}) {
        const ToolRun r =
            qmSubs({"render", kFixtures + "/two_speakers.ass", "2.5", "--size", size, "-o", png});
        ASSERT_EQ(r.status, 0) << size << ": " << r.err;
        EXPECT_NE(r.err.find("qm-subs: overlay "), std::string::npos) << r.err;
        // An ordinary short cue has to fit whole both in a narrow picture and in a large one.
        EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;
    }
}

TEST_F(QmSubsTest, RegionsAsTheConversionWouldMakeThem) {
    const ToolRun r = qmSubs({"regions", kFixtures + "/two_speakers.ass"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto regions = nlohmann::json::parse(r.out);
    ASSERT_EQ(regions.size(), 3u);
    // The name is the actor in brackets followed directly by the text, with the cue's line break
    // turned into a blank so that the name stays on one line.
    EXPECT_EQ(regions[0]["name"], "[Анна]Hello, world Two lines");
    EXPECT_EQ(regions[0]["start"].get<double>(), 1.0);
    EXPECT_EQ(regions[0]["end"].get<double>(), 3.5);
    EXPECT_EQ(regions[2]["name"], "[Борис]Second, in order");
    // Regions 0 and 1 belong to the same actor. The colour depends on the speaker and not on the
    // cue's place in the list.
    EXPECT_EQ(regions[0]["color"], regions[1]["color"]) << "one speaker, one colour";
    ASSERT_EQ(regions[0]["color"].size(), 3u);
    for (const auto& c : regions[0]["color"])
        EXPECT_TRUE(c == 98 || c == 127 || c == 157 || c == 187 || c == 217);

    const ToolRun srt = qmSubs({"regions", kFixtures + "/cp1251_crlf.srt"});
    ASSERT_EQ(srt.status, 0) << srt.err;
    const auto plain = nlohmann::json::parse(srt.out);
    EXPECT_EQ(plain[1]["name"], "Квартира №5 — Да.");
    // Without an actor there is no colour to derive, and black stands for that. The WebVTT test
    // below relies on the same value to show that a speaker was recognised.
    EXPECT_EQ(plain[1]["color"], nlohmann::json({0, 0, 0})) << "no speaker";
}

TEST_F(QmSubsTest, ErrorsForFilesAndArguments) {
    const std::string empty = dir_ + "/empty.srt";
    std::ofstream(empty).close();
    const std::string text = dir_ + "/notes.txt";
    std::ofstream(text) << "just notes\n";
    const std::string fifo = dir_ + "/pipe.srt";
    // Asserted, because without the FIFO its cases would report a missing file instead of the
    // wrong kind of file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Status 2 covers wrong commands, arguments and options, and status 1 covers files that cannot
    // be read as subtitles. The FIFO and the device must be recognised by their type, since
    // reading either could wait without end.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{}, 2, "usage: qm-subs"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"cues"}, 2, "'cues' takes one argument"},
        {{"cues", dir_ + "/nope.srt"}, 1, "cannot read"},
        {{"cues", dir_}, 1, "is a folder"},
        {{"cues", empty}, 1, "holds no subtitle cues"},
        {{"cues", text}, 1, "holds no subtitle cues"},
        {{"at", kFixtures + "/two_speakers.ass", "soon"}, 2, "SECONDS must be a number"},
        {{"at", kFixtures + "/two_speakers.ass", "1", "--fast"}, 2, "unknown option '--fast'"},
        {{"set-text", dir_, "0", "x"}, 1, "is a folder"},
        {{"cues", fifo}, 1, "pipe.srt' is a FIFO, not a subtitle file"},
        {{"set-text", fifo, "1", "x"}, 1, "pipe.srt' is a FIFO, not a subtitle file"},
        {{"at", "/dev/ptmx", "1"}, 1, "'/dev/ptmx' is a character device, not a subtitle file"},
    };
    for (const auto& c : cases) {
        const ToolRun r = qmSubs(c.args);
        EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A failed command prints nothing on standard output, so a program reading the JSON does
        // not receive half an answer.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(QmSubsTest, HelpListsEveryCommand) {
    const ToolRun r = qmSubs({"--help"});
    ASSERT_EQ(r.status, 0);
    for (const char* command : {"cues", "at", "regions", "render", "set-text"}) {
        // The line break and two blanks before the name, and the blank after it, tie the match to
        // the start of a list entry. Without them "at" would be found inside words such as
        // "format".
        EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    EXPECT_NE(r.out.find("--no-freeze"), std::string::npos);
}

TEST_F(QmSubsTest, SetTextChangesOnlyTheCueInUtf16AndKeepsModeAndOwner) {
    const std::string body =
        "1\r\n00:00:01,000 --> 00:00:02,000\r\nOld\r\n\r\n"
        "2\r\n00:00:03,000 --> 00:00:04,000\r\nKeep\r\n";
    // For ASCII, UTF-16LE is the character followed by a zero byte. '\0' is appended as a char, so
    // it counts as content and does not end the string.
    auto le = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += std::string(1, c) + '\0';
        return out;
    };
    const std::string path = dir_ + "/unicode.srt";
    // FF FE is the byte-order mark of UTF-16LE. It stands before the text, and the edited file
    // must keep it.
    const std::string before = "\xFF\xFE" + le(body);
    std::ofstream(path, std::ios::binary) << before;
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);

    const ToolRun cues = qmSubs({"cues", path});
    ASSERT_EQ(cues.status, 0) << cues.err;
    EXPECT_NE(cues.err.find("encoding UTF-16LE, format SubRip, 2 cues"), std::string::npos);

    const ToolRun r = qmSubs({"set-text", path, "0", "Да\nнет"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = before;
    // "Old" takes 6 bytes here. Its replacement has 7 units of 2 bytes: two letters, CR, LF and
    // three letters. The length 14 is given because the literal contains zero bytes. The line
    // break in the argument becomes CRLF, as in the rest of the file.
    expected.replace(expected.find(le("Old")), 6,
                     std::string("\x14\x04\x30\x04\r\0\n\0\x3D\x04\x35\x04\x42\x04", 14));
    EXPECT_EQ(readFile(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits together with the set-ID and sticky bits and drops the
    // file type. Any of them changing would fail the test.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
}

TEST_F(QmSubsTest, SetTextRefusesWhatWouldBreakTheFile) {
    const std::string srt = copy("cp1251_crlf.srt");
    const std::string before = readFile(srt);
    // An empty line ends a cue in SubRip, so "two" would fall out of the cue when the file is next
    // read. The text is refused as a bad argument instead of being written.
    const ToolRun emptyLine = qmSubs({"set-text", srt, "0", "one\n\ntwo"});
    EXPECT_EQ(emptyLine.status, 2) << emptyLine.err;
    EXPECT_NE(emptyLine.err.find("empty line"), std::string::npos) << emptyLine.err;
    EXPECT_EQ(readFile(srt), before);

    // Read-only, though the folder would let a rename replace it.
    ASSERT_EQ(::chmod(srt.c_str(), 0444), 0);
    const ToolRun readOnly = qmSubs({"set-text", srt, "0", "x"});
    EXPECT_EQ(readOnly.status, 1) << readOnly.err;
    EXPECT_NE(readOnly.err.find("cp1251_crlf.srt' is read-only"), std::string::npos)
        << readOnly.err;
    EXPECT_EQ(readFile(srt), before);
    // Neither refusal may leave a temporary file beside the original.
    EXPECT_EQ(folder().size(), 1u);
}

TEST_F(QmSubsTest, SetTextKeepsHardLinksAndRefusesWhatIsNotAFile) {
    const std::string srt = copy("cp1251_crlf.srt");
    const std::string link = dir_ + "/link.srt";
    // A hard link is a second name for the same inode. Putting a new file in the place of one name
    // would leave the other with the old text.
    ASSERT_EQ(::link(srt.c_str(), link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(srt.c_str(), &before), 0);
    // The edit goes through the link and is then looked for under the first name.
    const ToolRun r = qmSubs({"set-text", link, "1", "Ладно"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readFile(srt).find("\xcb\xe0\xe4\xed\xee"), std::string::npos)
        << "the other name sees the Windows-1251 text";
    EXPECT_EQ(readFile(srt), readFile(link));
    struct stat after {};
    ASSERT_EQ(::stat(srt.c_str(), &after), 0);
    // The same inode shows that the content was written into the existing file, and the link count
    // of 2 below shows that both names still lead to it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(folder().size(), 2u) << "no copy left beside them";

    // Opened without waiting for a writer, refused at once.
    const std::string fifo = dir_ + "/pipe.srt";
    // Made after the folder was counted, as it would be a third entry there.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const ToolRun pipe = qmSubs({"set-text", fifo, "0", "x"});
    EXPECT_EQ(pipe.status, 1);
    EXPECT_NE(pipe.err.find("pipe.srt' is a FIFO, not a subtitle file"), std::string::npos)
        << pipe.err;
}

TEST_F(QmSubsTest, AtFindsALongCueHoweverManyShortOnesStartedSince) {
    const std::string srt = dir_ + "/sign.srt";
    std::ofstream out(srt);
    // This cue lasts from 0 to 600 s, and everything added below starts while it is on.
    out << "1\n00:00:00,000 --> 00:10:00,000\nSign\n\n";
    for (int i = 0; i < 100; ++i) {
        // Cue i lasts one second from 1 + 2i. The last, i = 99, runs from 199 to 200 s, written as
        // 00:03:19 to 00:03:20.
        const int start = 1 + 2 * i;
        char timing[64];
        std::snprintf(timing, sizeof timing, "00:%02d:%02d,000 --> 00:%02d:%02d,000", start / 60,
                      start % 60, (start + 1) / 60, (start + 1) % 60);
        out << i + 2 << "\n" << timing << "\nline " << i << "\n\n";
    }
    // Closed before the tool starts, since text still in the stream's buffer would be missing from
    // the file.
    out.close();
    // At 200 s the last short cue has just ended, so the long one is alone. Finding it means
    // looking back past 100 later starts, which a search limited to a few neighbours would not
    // manage.
    const ToolRun r = qmSubs({"at", srt, "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["current"], 0);
}

TEST_F(QmSubsTest, ReadsWebVttAndSaysWhenAFileIsCut) {
    const std::string vtt = dir_ + "/talk.vtt";
    // Covers what WebVTT does differently from SubRip: times without hours, settings after the
    // times, the speaker in a <v> tag and escaped characters. The region's name below shows all of
    // them resolved.
    std::ofstream(vtt) << "WEBVTT\n\n00:01.000 --> 00:02.000 align:start\n<v Anna>Hi &amp; bye\n";
    const ToolRun r = qmSubs({"regions", vtt});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("format WebVTT, 1 cues"), std::string::npos) << r.err;
    const auto regions = nlohmann::json::parse(r.out);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]["name"], "[Anna]Hi & bye");
    EXPECT_NE(regions[0]["color"], nlohmann::json({0, 0, 0})) << "coloured by speaker";

    // Past 8 MiB only whole lines are read.
    const std::string big = dir_ + "/big.srt";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string cue = "00:00:01,000 --> 00:00:02,000\nSome text of a cue\n\n";
        // One cue is 50 bytes (30 for the times, 19 for the text and 1 for the empty line), so
        // this writes 170000 cues, a little more than the reader's limit.
        for (std::size_t written = 0; written < 8500000; written += cue.size()) out << cue;
    }
    const ToolRun cut = qmSubs({"at", big, "1.5"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("longer than the plug-in reads (8388608 bytes)"), std::string::npos)
        << cut.err;
    // 8388608 / 50 is 167772.16, which leaves 167772 whole cues. The 8 bytes after them are a
    // piece of a time line and must be dropped rather than read as a cue.
    EXPECT_NE(cut.err.find(", 167772 cues"), std::string::npos) << cut.err;
}

}  // namespace

namespace {

// The PNG chunk checksum (CRC-32, reflected, polynomial 0xEDB88320).
std::uint32_t pngCrc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        // The cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended,
        // which would flip the upper bits of the checksum.
        crc ^= static_cast<std::uint8_t>(byte);
        // 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied exactly when a 1 is shifted out, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A PNG whose header claims any size, with a token of image data: readers
// must judge it by its header without decoding it.
void writeHeaderOnlyPng(const std::string& path, std::uint32_t width, std::uint32_t height) {
    // PNG stores numbers with the highest byte first: 16385, or 0x4001, becomes 00 00 40 01.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    std::string file("\x89PNG\r\n\x1a\n", 8);
    // The length field counts the data alone, while the checksum covers the type and the data.
    // Mixing these up would make a reader reject the file as damaged before it looked at the size.
    const auto chunk = [&](const char* type, const std::string& data) {
        const std::string body = std::string(type, 4) + data;
        file += be32(static_cast<std::uint32_t>(data.size())) + body + be32(pngCrc(body));
    };
    // The lengths passed with the literals are needed, because they contain zero bytes at which a
    // plain C string would end.
    chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5));
    chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk("IEND", "");
    std::ofstream(path, std::ios::binary) << file;
}

// Pixels as libpng's simplified writer takes them in `format`; for a
// palette picture `pixels` are indices into `colormap` (RGB triples).
void writePng(const std::string& path, png_uint_32 format, int width, int height,
              const std::vector<std::uint8_t>& pixels,
              const std::vector<std::uint8_t>& colormap = {}) {
    png_image image;
    // libpng expects the structure to be zeroed and its version set before the first call. Unset
    // fields would otherwise hold stray values.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 3);
    // A row stride of 0 means that the rows follow each other without gaps. The colour map is null
    // unless the format uses a palette. A failed ASSERT returns from this helper alone, and the
    // test that called it continues.
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0,
                                        colormap.empty() ? nullptr : colormap.data()))
        << image.message;
}

// A decoded picture, four bytes a pixel, row after row from the top. at() does not check its
// arguments, so the size has to be confirmed before pixels are read.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(int x, int y) const {
        return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    }
};

// Uses EXPECT because ASSERT needs a function that returns nothing. The failure is recorded and a
// Picture comes back anyway, and the callers assert its size before they use at().
Picture readPicture(const std::string& path) {
    Picture p;
    std::string error;
    EXPECT_TRUE(pngio::readRgba(path, p.width, p.height, p.rgba, error)) << error;
    return p;
}

struct Overlay {
    int w = 0, h = 0, x = 0, y = 0;
    // The left and top edges belong to the box, while x + w and y + h are the first column and row
    // outside it.
    bool inside(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Takes the box from the tool's report. sscanf matches from the start of the text, so the overlay
// line has to be the first thing on standard error.
Overlay overlayOf(const ToolRun& r) {
    Overlay o;
    EXPECT_EQ(
        std::sscanf(r.err.c_str(), "qm-subs: overlay %dx%d at (%d,%d)", &o.w, &o.h, &o.x, &o.y), 4)
        << r.err;
    return o;
}

}  // namespace

TEST_F(QmSubsTest, RenderRefusesAFrameItCannotUse) {
    const std::string subs = kFixtures + "/two_speakers.ass";
    const std::string out = dir_ + "/out.png";
    const std::string good = dir_ + "/good.png";
    // 2 x 2 pixels of 4 bytes make the 16 values. This file is the source of the truncated one
    // below.
    writePng(good, PNG_FORMAT_RGBA, 2, 2, std::vector<std::uint8_t>(16, 200));
    const std::string goodBytes = readFile(good);

    const struct {
        const char* name;
        // Puts the unusable thing at the given path. For the missing frame it does nothing, so the
        // path stays empty.
        std::function<void(const std::string&)> make;
        const char* says;
    } cases[] = {
        {"missing.png", [](const std::string&) {}, "No such file"},
        {"folder.png", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, "it is a folder"},
        {"fifo.png", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         "it is not a regular file"},
        {"notes.png", [](const std::string& p) { std::ofstream(p) << "not a picture\n"; },
         "Not a PNG"},
        {"cut.png",
         [&](const std::string& p) {
             // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the image data
             // before it. The signature and the header stay intact, and the fault comes to light
             // in decoding.
             std::ofstream(p, std::ios::binary) << goodBytes.substr(0, goodBytes.size() - 20);
         },
         "cannot decode PNG"},
        {"wide.png", [](const std::string& p) { writeHeaderOnlyPng(p, 16385, 1); },
         "is 16385 x 1 pixels; this command takes at most 16384 x 16384"},
        {"tall.png", [](const std::string& p) { writeHeaderOnlyPng(p, 1, 16385); },
         "is 1 x 16385 pixels"},
        {"heavy.png", [](const std::string& p) { writeHeaderOnlyPng(p, 16384, 4097); },
         "is 16384 x 4097 pixels, 257 MiB decoded; this command takes at most 256 MiB"},
    };
    for (const auto& c : cases) {
        const std::string frame = dir_ + "/" + c.name;
        c.make(frame);
        const ToolRun r =
            qmSubs({"render", subs, "2.5", "--size", "64x36", "--frame", frame, "-o", out});
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("'" + frame + "'"), std::string::npos) << "names the file: " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        struct stat st {};
        // Nothing in this test writes to this path except the tool, so an existing file would mean
        // that output was begun before the frame was judged.
        EXPECT_NE(::stat(out.c_str(), &st), 0) << c.name << ": nothing is written";
    }

    // --frame stands last, with nothing after it to take as its value, which is a usage error and
    // not a problem with a file.
    const ToolRun noValue =
        qmSubs({"render", subs, "2.5", "--size", "64x36", "-o", out, "--frame"});
    EXPECT_EQ(noValue.status, 2) << noValue.err;
    EXPECT_NE(noValue.err.find("--frame needs a value"), std::string::npos) << noValue.err;
}

// Every kind of PNG libpng reads, stretched (never letterboxed) to fill the
// size: the corner pixels keep their colours, the ones between blend.
TEST_F(QmSubsTest, RenderStretchesTheFrameToFillTheSize) {
    const std::string out = dir_ + "/out.png";
    const std::string frame = dir_ + "/frame.png";
    // Red, green / blue, white; as grey: 50, 100 / 150, 250.
    const std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    const std::vector<std::uint8_t> rgba = {255, 0, 0,   255, 0,   255, 0,   255,
                                            0,   0, 255, 255, 255, 255, 255, 255};
    const std::vector<std::uint8_t> grey = {50, 100, 150, 250};
    // A grey value must come out as three equal channels, so the expected corners are written out
    // as RGB.
    const std::uint8_t greyRgb[4][3] = {
        {50, 50, 50}, {100, 100, 100}, {150, 150, 150}, {250, 250, 250}};
    const struct {
        const char* kind;
        png_uint_32 format;
        std::vector<std::uint8_t> pixels;
        std::vector<std::uint8_t> colormap;
        // Points into the arrays above, three bytes a corner, in the same order as xs and ys
        // below.
        const std::uint8_t* corners;  // RGB of top-left, top-right, bottom-left, bottom-right
        const char* size;
        int w, h;
    } cases[] = {
        {"RGB", PNG_FORMAT_RGB, rgb, {}, rgb.data(), "4x4", 4, 4},
        {"RGBA", PNG_FORMAT_RGBA, rgba, {}, rgb.data(), "4x4", 4, 4},
        {"grey", PNG_FORMAT_GRAY, grey, {}, &greyRgb[0][0], "4x4", 4, 4},
        {"palette", PNG_FORMAT_RGB_COLORMAP, {0, 1, 2, 3}, rgb, rgb.data(), "4x4", 4, 4},
        {"wide frame", PNG_FORMAT_RGB, rgb, {}, rgb.data(), "8x2", 8, 2},
        {"tall frame", PNG_FORMAT_RGB, rgb, {}, rgb.data(), "2x8", 2, 8},
    };
    for (const auto& c : cases) {
        writePng(frame, c.format, 2, 2, c.pixels, c.colormap);
        // At 100 s no cue is on, so the output is the stretched frame and nothing else.
        const ToolRun r = qmSubs({"render", kFixtures + "/two_speakers.ass", "100", "--size",
                                  c.size, "--frame", frame, "-o", out});
        ASSERT_EQ(r.status, 0) << c.kind << ": " << r.err;
        const Picture p = readPicture(out);
        ASSERT_EQ(p.width, c.w) << c.kind;
        ASSERT_EQ(p.height, c.h) << c.kind;
        // Corner k is (xs[k], ys[k]), going left to right and then down, which is also the order
        // of the source's four pixels.
        const int xs[4] = {0, c.w - 1, 0, c.w - 1};
        const int ys[4] = {0, 0, c.h - 1, c.h - 1};
        for (int k = 0; k < 4; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                // Exact equality holds at the corners: the centre of an outer pixel lies beyond
                // the centre of the source's outer pixel, where there is nothing to blend with.
                EXPECT_EQ(p.at(xs[k], ys[k])[ch], c.corners[k * 3 + ch])
                    << c.kind << " corner " << k << " channel " << ch;
            }
            EXPECT_EQ(p.at(xs[k], ys[k])[3], 255) << c.kind;
        }
        // Between the left and right source pixels of the top row: a quarter
        // of the way across the source, three parts left to one part right.
        if (c.w == 4) {
            for (int ch = 0; ch < 3; ++ch) {
                // Output pixel 1 has its centre at 1.5 / 4 x 2 = 0.75 in the source, a quarter of
                // the way from the left pixel's centre at 0.5 to the right one's at 1.5. For red
                // beside green this gives (765 + 0 + 2) / 4 = 191 red and 64 green. A difference
                // of 1 is allowed for rounding.
                const int expected = (3 * c.corners[ch] + c.corners[3 + ch] + 2) / 4;
                EXPECT_NEAR(p.at(1, 0)[ch], expected, 1) << c.kind << " channel " << ch;
            }
        }
    }
}

TEST_F(QmSubsTest, RenderFrameLetsSeeThroughPartsShowBlack) {
    const std::string frame = dir_ + "/frame.png";
    const std::string out = dir_ + "/out.png";
    // Opaque white beside fully see-through red: the red must not bleed in.
    writePng(frame, PNG_FORMAT_RGBA, 2, 1, {255, 255, 255, 255, 255, 0, 0, 0});
    const ToolRun r = qmSubs({"render", kFixtures + "/two_speakers.ass", "100", "--size", "4x1",
                              "--frame", frame, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = readPicture(out);
    ASSERT_EQ(p.width, 4);
    // White fades to black as 255, 191, 64, 0, with 3/4 and 1/4 of 255 in the middle. Blending
    // colours without weighting them by alpha would leave the red channel at 255 in the second and
    // third pixels. The result is opaque throughout.
    const std::uint8_t expected[4][4] = {
        {255, 255, 255, 255}, {191, 191, 191, 255}, {64, 64, 64, 255}, {0, 0, 0, 255}};
    for (int x = 0; x < 4; ++x) {
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(p.at(x, 0)[ch], expected[x][ch]) << x << "/" << ch;
    }
}

// The overlay lands where it lands on the test picture, whatever the picture,
// with every option; outside it the user's picture is untouched.
TEST_F(QmSubsTest, RenderDrawsTheOverlayOverTheFrameWithEveryOption) {
    const std::string frame = dir_ + "/frame.png";
    const std::string out = dir_ + "/out.png";
    // Three different values, so swapped channels would be noticed, and a low red, which the
    // search for white text below depends on.
    const std::uint8_t colour[3] = {20, 120, 220};
    std::vector<std::uint8_t> pixels;
    // Nine equal pixels: stretching an even colour gives the same colour everywhere, so any other
    // value in the output comes from the overlay.
    for (int i = 0; i < 9; ++i) pixels.insert(pixels.end(), colour, colour + 3);
    writePng(frame, PNG_FORMAT_RGB, 3, 3, pixels);

    const std::string subs = kFixtures + "/two_speakers.ass";
    const struct {
        const char* what;
        std::vector<std::string> options;
        bool backdrop;
    } cases[] = {
        {"defaults", {}, true},
        {"every option",
         {"--next", "--countdown", "--no-freeze", "--main-px", "20", "--next-px", "12"},
         true},
        {"no backdrop", {"--no-backdrop", "--next", "--main-px", "30"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", subs, "2.5", "--frame", frame};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const char* tail : {"--size", "640x360", "-o"}) args.emplace_back(tail);
        args.push_back(out);
        const ToolRun r = qmSubs(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        const Overlay o = overlayOf(r);

        // The same overlay as on the test picture.
        std::vector<std::string> bare = args;
        // Positions 3 and 4 hold --frame and its path, after the command, the file and the time.
        // The options follow them, so anything inserted earlier in the list would shift what is
        // removed here.
        bare.erase(bare.begin() + 3, bare.begin() + 5);
        // The output path is the last argument. It gets another name so that the picture drawn
        // over the frame is still there to be read below.
        bare.back() = dir_ + "/bare.png";
        const ToolRun b = qmSubs(bare);
        ASSERT_EQ(b.status, 0) << c.what << ": " << b.err;
        const Overlay ob = overlayOf(b);
        EXPECT_EQ(std::tie(o.w, o.h, o.x, o.y), std::tie(ob.w, ob.h, ob.x, ob.y)) << c.what;

        const Picture p = readPicture(out);
        ASSERT_EQ(p.width, 640);
        ASSERT_EQ(p.height, 360);
        // Two corners of the picture and the pixel just past the middle of each side of the box.
        // An overlay drawn even one pixel too far at those places would change one of them.
        const int outside[][2] = {{0, 0},
                                  {639, 359},
                                  {o.x - 1, o.y + o.h / 2},
                                  {o.x + o.w, o.y + o.h / 2},
                                  {o.x + o.w / 2, o.y - 1},
                                  {o.x + o.w / 2, o.y + o.h}};
        for (const auto& at : outside) {
            ASSERT_FALSE(o.inside(at[0], at[1]));
            const std::uint8_t* px = p.at(at[0], at[1]);
            // Turned into int vectors so that a failure prints three numbers instead of
            // characters.
            EXPECT_EQ(std::vector<int>(px, px + 3), std::vector<int>(colour, colour + 3))
                << c.what << " at " << at[0] << "," << at[1];
        }
        // The box's top padding: darkened by the backdrop, or left alone without it.
        const std::uint8_t* pad = p.at(o.x + o.w / 2, o.y + 1);
        if (c.backdrop) {
            // The frame's channels add up to 20 + 120 + 220 = 360, and a dark backdrop has to
            // bring the sum below that.
            EXPECT_LT(pad[0] + pad[1] + pad[2], colour[0] + colour[1] + colour[2]) << c.what;
        } else {
            EXPECT_EQ(std::vector<int>(pad, pad + 3), std::vector<int>(colour, colour + 3))
                << c.what;
        }
        // Somewhere inside, the white text shows.
        int brightest = 0;
        // Looks for the highest red value in the box. The frame's red is 20, so a value above 240
        // can come only from the light text, not from the picture behind it.
        for (int y = o.y; y < o.y + o.h; ++y) {
            for (int x = o.x; x < o.x + o.w; ++x)
                brightest = std::max(brightest, int{p.at(x, y)[0]});
        }
        EXPECT_GT(brightest, 240) << c.what;
    }
}
