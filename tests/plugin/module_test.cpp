// The shell as REAPER meets it: the built module loaded with dlopen, instances
// made through VSTPluginMain, every request sent through the AEffect record.

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (its malloc keeps no mallinfo).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "host/plugin_params.h"
#include "hub/hub_reader.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/chunk_bytes.h"
#include "support/log_tail.h"
#include "support/test_seams.h"

using standin::PluginInstance;
using standin::StandInHost;
using testchunk::Bytes;

namespace {

// What the host shows for each parameter at the initial settings.
const struct {
    // The row number is the parameter index; two tests below read the table that way. The sizes
    // follow 12 + 52 * value: the initial 15/52 shows as 27 px and 1/52 as 13 px.
    const char* name;
    const char* display;
} kInitialTexts[15] = {
    {"Subtitles", "on"},
    {"Font size", "27 px"},
    {"Backdrop", "on"},
    {"Subtitle screen", "Both windows"},
    {"Subtitle source", "Regions"},
    {"Next sub", "off"},
    {"Next sub size", "13 px"},
    {"Freeze next sub", "on"},
    {"Sub countdown", "on"},
    {"", "off"},
    {"", "off"},
    {"", "off"},
    {"", "on"},
    {"", "on"},
    {"", "off"},
};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a
        // loaded module for granted.
        ASSERT_TRUE(module_.load(QM_PLUGIN_PATH, error)) << error;
        StandInHost::instance().clearCalls();
    }

    PluginInstance create() {
        AEffect* effect = module_.createInstance();
        // A fatal assertion needs a function returning void, so a missing effect is only recorded
        // here and the wrapper is still returned.
        EXPECT_NE(effect, nullptr);
        return PluginInstance(effect);
    }

    std::vector<float> params(const PluginInstance& plugin) const {
        std::vector<float> out;
        for (int i = 0; i < 15; ++i) out.push_back(plugin.getParameter(i));
        return out;
    }

    // Instances made in a test body are destroyed before the fixture's members, so this object
    // outlives them.
    standin::PluginModule module_;
};

TEST_F(ModuleTest, IdentityAsTheHostSeesIt) {
    const PluginInstance plugin = create();
    const AEffect* e = plugin.effect();
    EXPECT_EQ(e->magic, 0x56737450);  // 'VstP'
#if QM_EDITOR_NONE
    // The two builds differ in bit 0, effFlagsHasEditor; a host reads it to decide whether to ask
    // for an editor at all.
    EXPECT_EQ(e->flags, 0x30) << "no editor to offer";
#else
    EXPECT_EQ(e->flags, 0x31);
#endif
    EXPECT_EQ(e->uniqueID, 0x72567063);
    // The second check pins the order in memory: on a little-endian machine 0x72567063 is stored
    // as 63 70 56 72, which reads "cpVr".
    EXPECT_EQ(std::memcmp(&e->uniqueID, "cpVr", 4), 0);
    EXPECT_EQ(e->version, 100);
    EXPECT_EQ(e->numPrograms, 1);
    EXPECT_EQ(e->numParams, 15);
    EXPECT_EQ(e->numInputs, 0);
    EXPECT_EQ(e->numOutputs, 0);
    EXPECT_EQ(e->initialDelay, 0);
    EXPECT_EQ(e->user, nullptr);
    EXPECT_NE(e->object, nullptr);
    ASSERT_NE(e->processReplacing, nullptr);
    ASSERT_NE(e->processDoubleReplacing, nullptr);
    // The record's reserved tail must be zero, so the plug-in has to clear the memory and not just
    // fill the fields it uses.
    const Bytes zeros(sizeof e->future, 0);
    EXPECT_EQ(std::memcmp(e->future, zeros.data(), zeros.size()), 0);

    // The audio entries must leave the host's buffers alone.
    float in[4] = {1, 2, 3, 4}, out[4] = {5, 6, 7, 8};
    float* ins[1] = {in};
    float* outs[1] = {out};
    // The effect declares no inputs and no outputs, yet the call passes one channel of each with
    // four samples, as a careless host might. The first and last output samples must keep their
    // values.
    e->processReplacing(const_cast<AEffect*>(e), ins, outs, 4);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[3], 8.0f);

    EXPECT_EQ(plugin.string64(effGetEffectName), "Velkor Online Quillmark");
    EXPECT_EQ(plugin.string64(effGetVendorString), "Velkor");
    EXPECT_EQ(plugin.string64(effGetProductString), "Velkor");
    EXPECT_EQ(plugin.dispatch(effGetVstVersion), 2400);
    EXPECT_EQ(plugin.dispatch(effGetPlugCategory), 1);

#if !QM_EDITOR_NONE
    ERect* rect = nullptr;
    // The host passes the address of a pointer and the plug-in points it at a rectangle; answer 1
    // means that it did. The size, 300 wide and 742 high, is the one the qm-host test expects as
    // well.
    ASSERT_EQ(plugin.dispatch(effEditGetRect, 0, 0, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(rect->top, 0);
    EXPECT_EQ(rect->left, 0);
    EXPECT_EQ(rect->bottom, 742);
    EXPECT_EQ(rect->right, 300);
#endif
    // With no place to put the pointer the answer is 0, in builds with and without an editor.
    EXPECT_EQ(plugin.dispatch(effEditGetRect, 0, 0, nullptr), 0);
}

// Hosts that size their buffers as the SDK does (8 bytes for parameter
// strings, 32 for the effect name) own every byte past the terminator.
TEST_F(ModuleTest, StringRequestsWriteTheTextAndItsZeroOnly) {
    const PluginInstance plugin = create();
    struct Request {
        VstInt32 opcode;
        VstInt32 index;
        std::string text;
    };
    std::vector<Request> requests = {
        {effGetEffectName, 0, "Velkor Online Quillmark"},
        {effGetVendorString, 0, "Velkor"},
        {effGetProductString, 0, "Velkor"},
    };
    // Three requests per parameter and the three names above make 48 in all.
    for (int i = 0; i < 15; ++i) {
        requests.push_back({effGetParamName, i, kInitialTexts[i].name});
        requests.push_back({effGetParamDisplay, i, kInitialTexts[i].display});
        requests.push_back({effGetParamLabel, i, ""});
    }
    // The filler is neither zero nor ASCII, so a second terminator or a padded text shows up as a
    // changed byte.
    constexpr unsigned char kCanary = 0xA5;
    for (const Request& r : requests) {
        // The buffer is far larger than the texts, so an overlong write lands inside it and is
        // reported instead of damaging the stack.
        unsigned char buffer[128];
        std::memset(buffer, kCanary, sizeof buffer);
        ASSERT_EQ(plugin.dispatch(r.opcode, r.index, 0, buffer), 1) << r.opcode << " " << r.index;
        // strnlen stops at the end of the buffer if the plug-in wrote no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer),
                              strnlen(reinterpret_cast<const char*>(buffer), sizeof buffer)),
                  r.text)
            << r.opcode << " " << r.index;
        // The check starts after the terminator: "27 px" fills bytes 0 to 4, its zero is byte 5,
        // and bytes 6 to 127 must still hold the filler.
        for (std::size_t at = r.text.size() + 1; at < sizeof buffer; ++at) {
            ASSERT_EQ(buffer[at], kCanary) << "opcode " << r.opcode << " index " << r.index
                                           << " wrote byte " << at << " past '" << r.text << "'";
        }
    }
}

TEST_F(ModuleTest, EveryParameterCanBeAutomated) {
    const PluginInstance plugin = create();
    // Indices 0 to 14 are the table; 15 is the first one past it. The negative ones, down to the
    // smallest 32-bit value, need a lower bound check as well as an upper one.
    const struct {
        VstInt32 index;
        VstIntPtr answer;
    } cases[] = {
        {0, 1},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 1},
        {5, 1},
        {6, 1},
        {7, 1},
        {8, 1},
        {9, 1},
        {10, 1},
        {11, 1},
        {12, 1},
        {13, 1},
        {14, 1},
        {15, 0},
        {-1, 0},
        {1000, 0},
        {std::numeric_limits<VstInt32>::min(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plugin.dispatch(effCanBeAutomated, c.index), c.answer) << c.index;
}

TEST_F(ModuleTest, CanDoAnswers) {
    const PluginInstance plugin = create();
    // The questions are matched whole: "hasCockosExtension", one letter short, gets 0. The literal
    // 0xbeef0000 is unsigned, so on a 64-bit build it widens to a positive VstIntPtr and an answer
    // sign-extended from 32 bits would not equal it.
    const struct {
        const char* question;
        VstIntPtr answer;
    } cases[] = {
        {"hasCockosExtensions", static_cast<VstIntPtr>(0xbeef0000)},
        {"hasCockosViewAsConfig", static_cast<VstIntPtr>(0xbeef0000)},
        {"receiveVstMidiEvent", 0},
        {"hasCockosExtension", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(plugin.canDo(c.question), c.answer) << c.question;

    // The log is opened after the questions above, so that the count concerns the null question
    // that follows.
    const LogTail log(qmlog::captureLogPath());
    EXPECT_EQ(plugin.dispatch(effCanDo, 0, 0, nullptr), 0);
    EXPECT_EQ(log.countStartingWith("[vst] canDo?"), 0) << "a null question writes no line";
}

TEST_F(ModuleTest, ParameterNamesAndDisplayAtInitialSettings) {
    const PluginInstance plugin = create();
    const auto& expected = kInitialTexts;
    for (int i = 0; i < 15; ++i) {
        char block[64];
        // The block is filled with letters, so the string ends where it should only if the plug-in
        // writes the terminator itself.
        std::memset(block, 'x', sizeof block);
        EXPECT_EQ(plugin.dispatch(effGetParamName, i, 0, block), 1) << i;
        EXPECT_STREQ(block, expected[i].name) << i;
        EXPECT_EQ(plugin.paramDisplay(i), expected[i].display) << i;
    }
    // The values are compared as exact floats, not within a tolerance: the same numbers go into
    // the saved chunk, which is compared byte for byte elsewhere.
    const std::vector<float> initial = testchunk::initialValues();
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(plugin.getParameter(i), initial[static_cast<size_t>(i)]) << i;
}

// A refusal has two parts: the answer 0 and a buffer left untouched, so a host that ignores the
// answer still has its own bytes. getParameter has no way to report an error and returns 0.
TEST_F(ModuleTest, ParameterRequestsOutsideTheTableAreRefused) {
    const PluginInstance plugin = create();
    for (VstInt32 index : {15, -1, 1000, std::numeric_limits<VstInt32>::min()}) {
        for (VstInt32 opcode : {effGetParamName, effGetParamDisplay, effGetParamLabel}) {
            char block[64];
            std::memset(block, 'x', sizeof block);
            EXPECT_EQ(plugin.dispatch(opcode, index, 0, block), 0) << opcode << " " << index;
            EXPECT_EQ(block[0], 'x') << "buffer touched for " << opcode << " " << index;
        }
        EXPECT_EQ(plugin.getParameter(index), 0.0f);
    }
    // Index 2 is valid here, so it is the missing buffer alone that brings the answer 0.
    EXPECT_EQ(plugin.dispatch(effGetParamName, 2, 0, nullptr), 0);
    EXPECT_EQ(plugin.dispatch(effGetParamDisplay, 2, 0, nullptr), 0);
}

TEST_F(ModuleTest, ParameterValuesAndTheirDisplayTexts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // What is stored and what is shown are separate. Values outside 0 to 1 are clamped, infinities
    // included, and NaN becomes 0. Parameters 0 and 2 are stored as 0 or 1, while the other
    // switches keep the number and compare it with 0.5 for the text. The screen choice changes at
    // 0.25 and at 0.75.
    const struct {
        int index;
        float value;
        // For the sizes the text is 12 + 52 * stored: 0.5 gives 38 px, and 2.0 is stored as 1.0
        // and gives 64 px.
        float stored;
        const char* display;
    } cases[] = {
        {0, 0.49f, 0.0f, "off"},  // switches 0 and 2 are snapped
        {0, 0.5f, 1.0f, "on"},
        {2, 0.7f, 1.0f, "on"},
        {2, nan, 0.0f, "off"},
        {5, 0.49f, 0.49f, "off"},  // threshold switches keep any value
        {5, 0.5f, 0.5f, "on"},
        {1, 2.0f, 1.0f, "64 px"},
        {1, nan, 0.0f, "12 px"},
        {1, -inf, 0.0f, "12 px"},
        {1, inf, 1.0f, "64 px"},
        {1, 0.5f, 0.5f, "38 px"},
        {3, 0.2499f, 0.2499f, "Plugin window"},
        {3, 0.25f, 0.25f, "REAPER window"},
        {3, 0.5f, 0.5f, "REAPER window"},
        {3, 0.75f, 0.75f, "Both windows"},
        {3, -3.0f, 0.0f, "Plugin window"},
        {4, 0.5f, 0.5f, "File"},
        {4, 0.49f, 0.49f, "Regions"},
        {6, 0.5f, 0.5f, "38 px"},  // the next line's size, by the font size's rule
        {6, 0.0f, 0.0f, "12 px"},
        {6, 1.0f, 1.0f, "64 px"},
        {6, nan, 0.0f, "12 px"},
        {7, 0.2f, 0.2f, "off"},
        {8, 0.6f, 0.6f, "on"},
        {9, 0.9f, 0.9f, "on"},
        {14, 0.51f, 0.51f, "on"},
    };
    for (const auto& c : cases) {
        // A new instance for each case, so a value left by the case before cannot make a lost
        // write look right.
        const PluginInstance plugin = create();
        plugin.setParameter(c.index, c.value);
        EXPECT_EQ(plugin.getParameter(c.index), c.stored) << c.index << " <- " << c.value;
        EXPECT_EQ(plugin.paramDisplay(c.index), c.display) << c.index << " <- " << c.value;
    }

    // Writes outside the table must be dropped, not clamped to the nearest index; comparing the
    // full set of values would show a write to a neighbour.
    const PluginInstance plugin = create();
    const std::vector<float> before = params(plugin);
    for (VstInt32 index : {15, -1, std::numeric_limits<VstInt32>::max()})
        plugin.setParameter(index, 0.77f);
    EXPECT_EQ(params(plugin), before);
}

TEST_F(ModuleTest, SetParamLogsOnlyScreenAndSourceAndOnlyThirtyTimes) {
    const PluginInstance plugin = create();
    const LogTail log(qmlog::captureLogPath());
    // The font size can be automated at a high rate, and its changes write no line.
    for (int i = 0; i < 5; ++i) plugin.setParameter(1, 0.5f);
    EXPECT_EQ(log.countStartingWith("[host] setParam"), 0);
    // Repeats of the same value count as well. The limit of thirty is shared by both parameters:
    // twenty lines for index 3 leave ten of the twenty for index 4.
    for (int i = 0; i < 20; ++i) plugin.setParameter(3, 0.125f);
    for (int i = 0; i < 20; ++i) plugin.setParameter(4, 0.875f);
    EXPECT_EQ(log.countStartingWith("[host] setParam idx=3 val=0.125"), 20);
    EXPECT_EQ(log.countStartingWith("[host] setParam idx=4 val=0.875"), 10);
}

TEST_F(ModuleTest, NullEffectAndNullCallback) {
    // Creation without a callback is refused before the host is asked for its version, since there
    // is nobody to ask.
    EXPECT_EQ(module_.createInstance(nullptr), nullptr);
    EXPECT_TRUE(StandInHost::instance().calls().empty())
        << "a null callback must not be asked anything";

    const PluginInstance plugin = create();
    // A null effect is answered with 0 whatever the opcode, the unknown 9999 included. The
    // dispatcher has to test the pointer before it looks up the instance behind it.
    for (VstInt32 opcode :
         {effOpen, effClose, effGetEffectName, effCanDo, effSetChunk, effEditIdle, 9999}) {
        char block[64] = {};
        EXPECT_EQ(plugin.effect()->dispatcher(nullptr, opcode, 0, 0, block, 0.0f), 0) << opcode;
    }
    plugin.effect()->setParameter(nullptr, 1, 0.9f);
    EXPECT_EQ(plugin.effect()->getParameter(nullptr, 1), 0.0f);
    // The write through the null record must not have reached the live instance, which still has
    // its initial 15/52.
    EXPECT_EQ(plugin.getParameter(1), 15.0f / 52.0f);
}

TEST_F(ModuleTest, CreationAsksTheHostVersionAndLogs) {
    const LogTail log(qmlog::captureLogPath());
    const PluginInstance plugin = create();
    const auto calls = StandInHost::instance().calls();
    // Creation makes exactly one callback, the version question, with a null effect. An added
    // question to the host during creation would fail here.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].opcode, audioMasterVersion);
    EXPECT_EQ(calls[0].effect, nullptr);

    char created[128];
    std::snprintf(created, sizeof created, "[vst] VSTPluginMain capbuild=73 hostcb=%p",
                  reinterpret_cast<void*>(&StandInHost::callback));
    EXPECT_TRUE(log.has(created)) << log.text();
    EXPECT_TRUE(log.has("[vst] hostVersion=2400"));
    EXPECT_TRUE(log.has("[build] vst v0.7 build 73 hubLayout=4"));

    plugin.dispatch(effOpen);
    plugin.dispatch(effMainsChanged, 0, 1);
    plugin.dispatch(effMainsChanged, 0, 0);
    // A vendor request the plug-in does not know is still logged with its index and value.
    plugin.dispatch(effGetVendorVersion, 7, 12345);
    EXPECT_TRUE(log.has("[vst] effOpen"));
    EXPECT_TRUE(log.has("[vst] mainsChanged=1"));
    EXPECT_TRUE(log.has("[vst] ensureVideo=0")) << "no video processor can exist yet";
    EXPECT_TRUE(log.has("[vst] mainsChanged=0"));
    EXPECT_TRUE(log.has("[vst] vendor idx=7 val=12345"));
}

TEST_F(ModuleTest, HostFunctionLookupIsInstalledAtEffOpen) {
    using GetFunc = void* (*)(const char*);
    // The exported symbol is a variable holding a function pointer, so the lookup yields the
    // address of that variable. Reading through it each time shows when the plug-in fills it in.
    auto** getFunc = reinterpret_cast<GetFunc*>(module_.symbol("g_getFunc"));
    ASSERT_NE(getFunc, nullptr) << "g_getFunc must be exported";
    // The variable belongs to the module, not to an instance: an effOpen sent earlier to another
    // instance of the same loaded module would already have set it.
    EXPECT_EQ(*getFunc, nullptr) << "set before any effOpen";

    // Only the address matters: the lookup must hand back the very pointer the host registered.
    static int marker;
    StandInHost::instance().setFunction("GetRegionOrMarker", &marker);
    const PluginInstance plugin = create();
    EXPECT_EQ(*getFunc, nullptr) << "creation alone installs nothing";
    plugin.dispatch(effOpen);
    ASSERT_NE(*getFunc, nullptr);

    // The calls made by creation and effOpen are dropped, so the exact count below covers the two
    // lookups alone.
    StandInHost::instance().clearCalls();
    EXPECT_EQ((*getFunc)("GetRegionOrMarker"), &marker);
    EXPECT_EQ((*getFunc)("NoSuchFunction"), nullptr);
    const auto calls = StandInHost::instance().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].effect, nullptr);
    // A lookup travels through the ordinary host callback, marked by this pair of opcode and
    // index, with a null effect and the function's name as the pointer argument. The casts turn
    // the unsigned literals into the negative 32-bit numbers the callback receives.
    EXPECT_EQ(calls[0].opcode, static_cast<VstInt32>(0xdeadbeef));
    EXPECT_EQ(calls[0].index, static_cast<VstInt32>(0xdeadf00d));
    EXPECT_EQ(calls[0].value, 0);
    EXPECT_EQ(calls[0].name, "GetRegionOrMarker");
    EXPECT_EQ(calls[1].name, "NoSuchFunction");

    StandInHost::instance().clearCalls();
    // A null name is answered inside the plug-in, without a call to the host.
    EXPECT_EQ((*getFunc)(nullptr), nullptr);
    EXPECT_TRUE(StandInHost::instance().calls().empty());
    StandInHost::instance().removeFunction("GetRegionOrMarker");
}

TEST_F(ModuleTest, InitialChunkIsTheExactFrame) {
    const PluginInstance plugin = create();
    const LogTail log(qmlog::captureLogPath());
    // Fifteen floats take 60 bytes and the record's other fields 8, which makes 68; the frame
    // around it adds 8 more, hence 76. The log line gives the record's length, not the frame's.
    const Bytes expected = testchunk::frame(testchunk::record(testchunk::initialValues(), ""));
    ASSERT_EQ(expected.size(), 76u);
    EXPECT_EQ(plugin.getChunk(), expected);
    EXPECT_TRUE(log.has("[vst] getChunk 68 bytes"));
    EXPECT_EQ(plugin.dispatch(effGetChunk, 0, 0, nullptr), 0);
}

TEST_F(ModuleTest, ChunkCarriesSettingsAndPathIntoAFreshInstance) {
    const PluginInstance first = create();
    // The values mix both ends of the range with numbers on either side of 0.5, and parameters 0
    // and 2 hold 0, a value that their snapping leaves alone.
    const std::vector<float> values = {0.0f, 0.75f, 0.0f, 0.1f, 0.9f, 0.6f,  0.3f, 0.0f,
                                       0.2f, 1.0f,  0.0f, 0.5f, 0.4f, 0.45f, 0.55f};
    // The path holds a space and letters outside ASCII; its bytes must come back unchanged.
    const std::string path = "/home/editor/Проект/серия 01.srt";
    const LogTail log(qmlog::captureLogPath());
    ASSERT_EQ(first.setChunk(testchunk::frame(testchunk::record(values, path))), 1);
    EXPECT_EQ(params(first), values);
    EXPECT_TRUE(log.has("[vst] setChunk ok: path='" + path + "' p=[0.00 0.75 0.00 0.10 0.90]"))
        << log.text();

    const Bytes saved = first.getChunk();
    // The saved chunk equals the loaded one byte for byte, so loading and saving again does not
    // alter a project's data.
    EXPECT_EQ(saved, testchunk::frame(testchunk::record(values, path)));

    const PluginInstance second = create();
    ASSERT_EQ(second.setChunk(saved), 1);
    EXPECT_EQ(params(second), values);
    EXPECT_EQ(second.getChunk(), saved);
}

TEST_F(ModuleTest, ShortRecordsTakeDefaultsForTheRest) {
    const PluginInstance plugin = create();
    // Parameter 9 is moved off its default first. The expected 5/11 then shows that a value
    // missing from the record is reset, not left as the instance had it.
    plugin.setParameter(9, 0.0f);
    const std::vector<float> five = {0.0f, 0.5f, 0.0f, 0.3f, 1.0f};
    Bytes rec = testchunk::record(five, "");
    // 8 bytes of other fields and five floats of 4 bytes make 28.
    ASSERT_EQ(rec.size(), 28u);
    ASSERT_EQ(plugin.setChunk(testchunk::frame(rec)), 1);
    // The first five come from the record and the other ten are defaults; the sixth and seventh,
    // for example, are 0 and 1/52, the latter shown as 13 px.
    const std::vector<float> expected = {0.0f,    0.5f,         0.0f, 0.3f, 1.0f,
                                         0.0f,    1.0f / 52.0f, 1.0f, 1.0f, 5.0f / 11.0f,
                                         0.3125f, 1.0f / 19.0f, 1.0f, 1.0f, 0.0f};
    EXPECT_EQ(params(plugin), expected);
}

// Every way a chunk from the host can be wrong. Each must leave all settings
// and the path exactly as they were, and still answer 1.
TEST_F(ModuleTest, RefusedChunksChangeNothing) {
    const std::vector<float> good(15, 0.5f);
    const std::string path = "/tmp/a.srt";
    const Bytes valid = testchunk::record(good, path);

    // Starts from the valid record and replaces a single slot, so that slot's value is the one
    // reason for a refusal.
    auto withValue = [&](int slot, float v) {
        std::vector<float> values = good;
        values[static_cast<size_t>(slot)] = v;
        return testchunk::frame(testchunk::record(values, path));
    };
    Bytes badMagic = valid;
    badMagic[0] = 'X';
    // One byte over the longest accepted path; the 1024-byte one is loaded in AcceptedChunkEdges.
    Bytes longPath = testchunk::record(good, std::string(1025, 'p'));
    // The stored length still says 10 for "/tmp/a.srt", but just nine bytes of it remain.
    Bytes truncatedPath = valid;
    truncatedPath.resize(valid.size() - 1);
    Bytes cutInValues = valid;
    // Fifteen floats alone need 60 bytes, so a record of 30 cannot hold the values it announces.
    cutInValues.resize(30);

    // Chunk values are refused where setParameter would clamp: 1.0000001f, the next float above 1,
    // rejects the whole chunk, while setParameter turns 2.0 into 1.0. The frame cases override the
    // stored total: 0xffffffff reads as -1 in a signed 32-bit field, and size + 9 claims one byte
    // more than the host hands over.
    const struct {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"wrong magic", testchunk::frame(badMagic)},
        {"version 2", testchunk::frame(testchunk::record(good, path, 2))},
        {"count 4", testchunk::frame(testchunk::record(std::vector<float>(4, 0.5f), ""))},
        {"count 16", testchunk::frame(testchunk::record(std::vector<float>(16, 0.5f), ""))},
        {"count says 15, five values present",
         testchunk::frame(testchunk::record(std::vector<float>(5, 0.5f), "", 1, 15))},
        {"value just above 1", withValue(2, 1.0000001f)},
        {"negative value", withValue(7, -0.25f)},
        {"NaN value", withValue(0, std::numeric_limits<float>::quiet_NaN())},
        {"infinite value", withValue(14, std::numeric_limits<float>::infinity())},
        {"path length 1025", testchunk::frame(longPath)},
        {"path shorter than its length", testchunk::frame(truncatedPath)},
        {"record cut inside the values", testchunk::frame(cutInValues)},
        {"record of 27 bytes", testchunk::frame(Bytes(valid.begin(), valid.begin() + 27))},
        {"empty record", testchunk::frame(Bytes())},
        {"frame total below 8", testchunk::frame(valid, 7)},
        {"frame total 0", testchunk::frame(valid, 0)},
        {"frame total negative", testchunk::frame(valid, 0xffffffffLL)},
        {"frame total beyond the host's count",
         testchunk::frame(valid, static_cast<long long>(valid.size()) + 9)},
    };

    // The instance first takes the valid chunk, so it holds values and a path that differ from the
    // initial ones. A refusal that fell back to the defaults would therefore be noticed.
    const PluginInstance plugin = create();
    ASSERT_EQ(plugin.setChunk(testchunk::frame(valid)), 1);
    const std::vector<float> before = params(plugin);
    const Bytes chunkBefore = plugin.getChunk();
    // One instance goes through the whole list against the same snapshot; the first case that
    // changes something is named by its text.
    for (const auto& c : cases) {
        EXPECT_EQ(plugin.setChunk(c.frame), 1) << c.what;
        EXPECT_EQ(params(plugin), before) << c.what;
        EXPECT_EQ(plugin.getChunk(), chunkBefore) << c.what;
    }

    // Host byte counts too small to hold the header are never read: each
    // buffer is exactly as long as the host says (the sanitizer build traps a
    // read past it).
    for (VstIntPtr count : {0, 1, 4, 7}) {
        std::vector<std::uint8_t> tiny(static_cast<size_t>(count), 0x41);
        EXPECT_EQ(plugin.setChunk(count == 0 ? nullptr : tiny.data(), count), 1) << count;
    }
    EXPECT_EQ(plugin.setChunk(nullptr, 100), 1);
    // Here the data is valid and the count is negative. The count has to be tested while it is
    // still signed, since converted to an unsigned size it would look enormous.
    EXPECT_EQ(plugin.setChunk(testchunk::frame(valid).data(), -5), 1);
    EXPECT_EQ(params(plugin), before);
    EXPECT_EQ(plugin.getChunk(), chunkBefore);
}

TEST_F(ModuleTest, RefusedChunkIsLoggedWithItsRecordLength) {
    const PluginInstance plugin = create();
    const LogTail log(qmlog::captureLogPath());
    Bytes rec = testchunk::record(std::vector<float>(15, 0.5f), "");
    // Just the second byte of the record is spoiled, and the line still reports the record's 68
    // bytes, without the 8 of the frame.
    rec[1] = 'Y';
    plugin.setChunk(testchunk::frame(rec));
    EXPECT_TRUE(log.has("[vst] setChunk: данные не наши (68 bytes), оставляю текущие"))
        << log.text();
}

TEST_F(ModuleTest, AcceptedChunkEdges) {
    // The accepting side of the limits: the longest path, surplus bytes behind the path, which are
    // ignored and not saved again, and -0.0, which compares equal to 0 and so is inside the range.
    const struct {
        const char* what;
        Bytes record;
        std::string path;
    } cases[] = {
        {"path of 1024 bytes",
         testchunk::record(std::vector<float>(15, 0.25f), std::string(1024, 'q')),
         std::string(1024, 'q')},
        {"bytes after the path",
         [] {
             Bytes r = testchunk::record(std::vector<float>(15, 0.25f), "/x.ass");
             r.insert(r.end(), {1, 2, 3, 4, 5});
             return r;
         }(),
         "/x.ass"},
        {"negative zero", testchunk::record(std::vector<float>(15, -0.0f), "/z.srt"), "/z.srt"},
    };
    for (const auto& c : cases) {
        const PluginInstance plugin = create();
        ASSERT_EQ(plugin.setChunk(testchunk::frame(c.record)), 1) << c.what;
        const Bytes saved = plugin.getChunk();
        // The path starts at byte 76, after the 8-byte frame header and the 68 bytes of fields and
        // values. The size is asserted first because begin() + 76 past the end would be undefined.
        ASSERT_GE(saved.size(), 76u) << c.what;
        EXPECT_EQ(std::string(saved.begin() + 76, saved.end()), c.path) << c.what;
    }
}

TEST_F(ModuleTest, IdlePassAnnouncesChangedValues) {
    const PluginInstance plugin = create();
    StandInHost& host = StandInHost::instance();
    // Reading also clears the host's record, so each use returns the announcements made since the
    // previous one.
    auto automations = [&] {
        const auto calls = host.callsWithOpcode(audioMasterAutomate);
        host.clearCalls();
        return calls;
    };

    // No value has been announced yet, so the first idle pass reports all fifteen. The number
    // travels in the float argument and the integer value stays 0.
    plugin.dispatch(effEditIdle);
    auto first = automations();
    ASSERT_EQ(first.size(), 15u);
    const std::vector<float> initial = testchunk::initialValues();
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(first[static_cast<size_t>(i)].index, i);
        EXPECT_EQ(first[static_cast<size_t>(i)].opt, initial[static_cast<size_t>(i)]);
        EXPECT_EQ(first[static_cast<size_t>(i)].value, 0);
        EXPECT_EQ(first[static_cast<size_t>(i)].effect, plugin.effect());
    }

    plugin.dispatch(effEditIdle);
    EXPECT_TRUE(automations().empty());

    // Two writes, one real change: the pass compares values and does not count calls to
    // setParameter.
    plugin.setParameter(5, 0.7f);
    plugin.setParameter(1, 15.0f / 52.0f);  // unchanged value
    plugin.dispatch(effEditIdle);
    auto changed = automations();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].index, 5);
    EXPECT_EQ(changed[0].opt, 0.7f);

    // The refused record holds 0.5 throughout, which differs from most current values, so a
    // partial load would be announced.
    Bytes bad = testchunk::record(std::vector<float>(15, 0.5f), "");
    bad[0] = 'x';
    plugin.setChunk(testchunk::frame(bad));
    plugin.dispatch(effEditIdle);
    EXPECT_TRUE(automations().empty()) << "a refused chunk must not re-announce";

    // Same values again: only the accepted chunk itself makes the next pass report all.
    plugin.setChunk(plugin.getChunk());
    plugin.dispatch(effEditIdle);
    EXPECT_EQ(automations().size(), 15u);
    // Reporting the full set happens once per accepted chunk; the pass after it is quiet again.
    plugin.dispatch(effEditIdle);
    EXPECT_TRUE(automations().empty());
}

TEST_F(ModuleTest, CloseKeepsTheRecordsUsable) {
    // A host may still call after effClose, so closing must leave the AEffect and its stored
    // values in place. A second close, a parameter write, a save and an idle pass all go through
    // the same record.
    const PluginInstance plugin = create();
    const LogTail log(qmlog::captureLogPath());
    plugin.dispatch(effOpen);
    EXPECT_EQ(plugin.dispatch(effClose), 0);
    // The frame count is 0 because this test never has a video processor made or a frame rendered.
    EXPECT_TRUE(log.has("[vst] effClose frames=0"));
    EXPECT_TRUE(log.has("[vst] close-request begin frames=0 active=0"));
    EXPECT_TRUE(log.has("[vst] close-request returned frames=0 active=0"));

    EXPECT_EQ(plugin.dispatch(effClose), 0);
    plugin.setParameter(5, 0.8f);
    EXPECT_EQ(plugin.getParameter(5), 0.8f);
    EXPECT_EQ(plugin.getChunk().size(), 76u);
    EXPECT_EQ(plugin.dispatch(effEditIdle), 0);
}

TEST_F(ModuleTest, FixedAnswersOfTheRemainingRows) {
    const PluginInstance plugin = create();
    // The sample rate arrives in the float argument and the block size in the integer one; the
    // plug-in answers both with 0.
    EXPECT_EQ(plugin.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(plugin.dispatch(effSetBlockSize, 0, 512), 0);
    EXPECT_EQ(plugin.dispatch(effConnectInput, 0, 1), 0);
    EXPECT_EQ(plugin.dispatch(effEditClose), 0);
    // Without a parent window there is no editor to open.
    EXPECT_EQ(plugin.dispatch(effEditOpen, 0, 0, nullptr), 0);
}

// Only where the no-editor back end is built: any other would take the
// stand-in parent below for a real window.
#if QM_EDITOR_NONE
TEST_F(ModuleTest, WithoutX11TheEditorDoesNotOpenAndTheLogSaysWhy) {
    const PluginInstance plugin = create();
    plugin.dispatch(effOpen);
    const LogTail log(qmlog::captureLogPath());
    // Reported as absent, so the host shows its own controls, not an empty frame.
    EXPECT_EQ(plugin.effect()->flags & effFlagsHasEditor, 0);
    ERect unused{};
    // The pointer starts out non-null, so finding it null afterwards shows that the plug-in
    // cleared it and did not merely leave it alone.
    ERect* rect = &unused;
    EXPECT_EQ(plugin.dispatch(effEditGetRect, 0, 0, &rect), 0);
    EXPECT_EQ(rect, nullptr);
    // The address of a plain int can stand for a window only because this back end does not use
    // the parent.
    int parent = 0;  // any window the host might hand over
    EXPECT_EQ(plugin.dispatch(effEditOpen, 0, 0, &parent), 0);
    EXPECT_EQ(plugin.dispatch(effEditIdle), 0);
    EXPECT_EQ(plugin.dispatch(effEditClose), 0);
    EXPECT_TRUE(log.has("[vst] no editor panel: this build has no X11 (QM_WITH_X11=OFF)"))
        << log.text();
    EXPECT_TRUE(log.has("[vst] editor=0")) << log.text();
}
#endif

TEST_F(ModuleTest, UnhandledOpcodesAreLoggedFortyTimesPerProcess) {
    const PluginInstance plugin = create();
    const LogTail log(qmlog::captureLogPath());
    // The process id serves as the index, which tells these lines apart from those another process
    // may have written to the same log.
    const int marker = static_cast<int>(::getpid());
    // Values 0 to 44 are sent and 0 to 39 are logged; the answer stays 0 after the logging stops.
    // The allowance must be unused when the test starts, or fewer than forty lines would appear.
    for (int i = 0; i < 45; ++i) EXPECT_EQ(plugin.dispatch(77, marker, i), 0);
    const std::string prefix = "[vst] opcode=77 index=" + std::to_string(marker) + " value=";
    EXPECT_EQ(log.countStartingWith(prefix), 40);
    EXPECT_TRUE(log.has(prefix + "39"));
    EXPECT_FALSE(log.has(prefix + "40"));
}

TEST_F(ModuleTest, ExportsOnlyTheEntryPointAndTheHelperInterface) {
#if defined(__APPLE__)
    GTEST_SKIP() << "macOS: the bundle's exports are checked against its list by "
                    "tests/apple/exports_check.sh";
#endif
    // Demangled, without parameter lists: "addr T name(args)".
    const std::string command = std::string("nm -D --defined-only -C ") + QM_PLUGIN_PATH;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[2048];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        // The name begins after the second space: "0001 T parseSrt(args)" leaves "parseSrt(args)".
        // Cutting at the parenthesis gives a function's name; the newline ends a variable's, such
        // as g_getFunc, which has no parameter list.
        const auto typeEnd = text.find(' ', text.find(' ') + 1);
        std::string name = text.substr(typeEnd + 1);
        name = name.substr(0, name.find_first_of("(\n"));
        const auto tag = name.find("[abi:");  // the library's ABI tag on some return types
        if (tag != std::string::npos) name = name.substr(0, tag);
        // Members of an exported class count once, as the class.
        const auto first = name.find("::");
        // "hub::HubReader::open" has its second "::" at position 14 and becomes "hub::HubReader".
        // "VideoBridge::onVideoFrame" has a single one and is kept whole, so members of a class
        // outside a namespace are listed one by one.
        const auto second = first == std::string::npos ? first : name.find("::", first + 2);
        if (second != std::string::npos) name = name.substr(0, second);
        // Symbols the toolchain adds (sanitizer runtimes, init/fini) are not ours.
        if (name.rfind("_init", 0) == 0 || name.rfind("_fini", 0) == 0 ||
            name.rfind("__", 0) == 0) {
            continue;
        }
        // A set folds overloads, and the members already cut to their class, into one entry.
        exported.insert(name);
    }
    // Without this check a failing nm would look like a module with missing exports.
    ASSERT_EQ(::pclose(pipe), 0) << "nm failed on " << QM_PLUGIN_PATH;
    const std::set<std::string> expected = {
        "VSTPluginMain",
        "g_getFunc",
        "VideoBridge::paramSubFlags",
        "parseSrt",
        "parseAssDialogue",
        "needsReload",
        "nowMs",
        "updateCueTextInFile",
        "isVideoFileExtension",
        "sidecarSubtitlePath",
        "chooseSubtitlePath",
        "pickSingleSubtitleFile",
        "pickSubtitleSource",
        "subtitleCopyKey",
        "hub::HubReader",
        "hub::OverlayPublisher",
        "hub::pickHubIndexForPts",
        "VideoBridge::onVideoFrame",
        "hostColorToRgb",
        "subtitleRegionCues",
        "clampRegionSpans",
        "subtitleRegionSpans",
        "subtitleRegionsAt",
        "subtitleRegionsAfter",
        "syncCueRegionsToProject",
        "buildCueRegions",
        "cueRegionName",
        "cueActorColor",
        "cueRegionSignature",
        "findLedgerRegion",
        "regionNeedsActorColor",
        "computeFilePts",
        "timelineToFilePts",
        "filePtsToTimeline",
        "pickSpanAtPosition",
        "shouldSeek",
        "syncDecision",
        "paceStep",
        "truncateNotes",
        "MediaSourceResolver::resolveAtPosition",
        "geometry::computeLetterbox",
        "trackGridColor",
        "trackItemColor",
        "trackLabelBackdropColor",
        "trackMarkerColor",
        "trackPanelColor",
        "trackPlayheadColor",
        "trackRecArmColor",
        "trackRecBlinkColor",
        "trackRegionColor",
        "trackRegionEdgeRgb",
        "trackRegionFillRgb",
        "trackRowColor",
        "trackRowPeakColor",
        "trackRulerColor",
        "trackSeparatorColor",
        "trackSubtitleEdgeColor",
        "trackSubtitleFillColor",
        "trackTickColor",
        "trackview::Layout",
        "trackview::cacheRangeFor",
        "trackview::columnIndexForTime",
        "trackview::computeLayout",
        "trackview::emptyStateText",
        "trackview::foldTakePeaks",
        "trackview::formatClock",
        "trackview::intersectSubtitleSpans",
        "trackview::markerX",
        "trackview::pickTrackRows",
        "trackview::pxPerSecond",
        "trackview::rulerTicks",
        "trackview::timeToX",
        "trackview::viewStartFor",
        "trackview::xToTime",
        "composeCpuFrame",
        "drawTrackView",
        "drawTrackLabels",
        "drawPlayhead",
        "blitText",
    };
    // The sets must be equal, so a symbol exported by accident fails the test just as a missing
    // one does. A deliberate new export has to be added to the list above.
    EXPECT_EQ(exported, expected);
}

// The bridge's side of the hub, seen as the companion sees it.
TEST_F(ModuleTest, HubCarriesTheSubtitlePathFromTheStart) {
    // A segment left by an earlier instance is removed first; what the companion opens below must
    // then come from this instance, which has not even received effOpen.
    testseam::unlinkSegment();
    const PluginInstance plugin = create();
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName())) << "created with the instance";
    EXPECT_TRUE(companion.layoutOk());

    // readControl keeps the last sequence number here and reports true when there is something
    // newer. The flags start at 7, neither of the values expected, so a read that leaves them
    // unset is visible.
    unsigned controlSeq = 0;
    std::string path;
    unsigned flags = 7;
    const std::string chosen = "/home/editor/серия 02.ass";
    ASSERT_EQ(
        plugin.setChunk(testchunk::frame(testchunk::record(std::vector<float>(15, 0.5f), chosen))),
        1);
    ASSERT_TRUE(companion.readControl(controlSeq, path, flags));
    EXPECT_EQ(path, chosen);
    EXPECT_EQ(flags, 1u);

    // The same path again is not republished; an empty one is, with flag 0.
    plugin.setChunk(plugin.getChunk());
    EXPECT_FALSE(companion.readControl(controlSeq, path, flags));
    ASSERT_EQ(
        plugin.setChunk(testchunk::frame(testchunk::record(std::vector<float>(15, 0.5f), ""))), 1);
    ASSERT_TRUE(companion.readControl(controlSeq, path, flags));
    EXPECT_EQ(path, "");
    EXPECT_EQ(flags, 0u);

    // A 1024-byte path is kept and saved, but the control block cannot carry it.
    const std::string longest(1024, 'x');
    // The limits differ: a chunk accepts 1024 bytes, the control block does not. Nothing is
    // published in that case, so the companion gets no news, while the saved chunk still has the
    // full path.
    ASSERT_EQ(
        plugin.setChunk(testchunk::frame(testchunk::record(std::vector<float>(15, 0.5f), longest))),
        1);
    EXPECT_FALSE(companion.readControl(controlSeq, path, flags));
    const auto saved = plugin.getChunk();
    EXPECT_EQ(std::string(saved.begin() + 76, saved.end()), longest);
}

struct CommandResult {
    // The exit code, or -1 when the pipe could not be opened or the command did not exit normally.
    int status;
    std::string output;
};

CommandResult runCommand(const std::string& command) {
    CommandResult result{-1, {}};
    // Standard error is joined to the output because the tests look for error messages as well.
    // The command goes through the shell, which splits it at spaces.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    // The output is read to its end before the pipe is closed; otherwise a command that prints
    // more than the pipe holds could be cut off by the close.
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(QmHostTool, InfoShowsWhatTheHostSees) {
    const CommandResult info = runCommand(std::string(QM_HOST_TOOL) + " info " + QM_PLUGIN_PATH);
    ASSERT_EQ(info.status, 0) << info.output;
#if QM_EDITOR_NONE
    const char* flags = "flags          0x30";
    const char* editor = "editor         none";
#else
    const char* flags = "flags          0x31";
    const char* editor = "editor         300 x 742";
#endif
    // Each text is looked for anywhere in the output, so further lines do no harm, but the spacing
    // inside a text counts. The 76 bytes and the 27 px are the same facts the module tests check
    // directly.
    for (const char* expected :
         {"magic          0x56737450 'VstP'", "unique id      0x72567063", flags,
          "parameters     15", "effect name    Velkor Online Quillmark", editor,
          "hasCockosExtensions    0xbeef0000", "1 Font size", "27 px", "state chunk    76 bytes",
          "010000004c00000051455a010f00"}) {
        EXPECT_NE(info.output.find(expected), std::string::npos) << expected << "\n" << info.output;
    }
}

// Heap bytes in use in this process, the module's included.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    // uordblks counts blocks inside the heap arenas and hblkhd those mapped on their own. Large
    // buffers usually go the second way, so leaving it out would hide a kept picture.
    return m.uordblks + m.hblkhd;
#endif
}

// A host that adds and removes the plug-in again and again (as Ardour does
// when a user tries plug-ins): each closed instance keeps its two records for
// late callbacks, and no more than 64 KB in all.
TEST_F(ModuleTest, ClosedInstancesKeepAlmostNothing) {
    standin::StandInVideo& video = standin::StandInVideo::instance();
    video.install();
    standin::StandInProject& project = standin::StandInProject::instance();
    project.clear();
    project.install();
    // A 1280 x 720 picture takes 3686400 bytes. One such buffer kept by a closed instance would
    // alone break the bounds below.
    std::vector<std::uint8_t> picture(1280 * 720 * 4, 70);
    video.setInputSource([&](int index) -> IVideoFrame* {
        if (index != -1 && index != 0) return nullptr;
        return standin::makeInputFrame(picture.data(), 1280, 720);
    });
    // Long region names: what the conversion remembers of them is well over
    // the bound for a closed instance.
    char dir[] = "/tmp/qm-closed-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string subs = std::string(dir) + "/long.srt";
    {
        FILE* out = std::fopen(subs.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string words(240, 'w');
        // One cue a second, each half a second long: i = 60 runs from 00:01:00,000 to
        // 00:01:00,500. The texts begin with their number and so differ, and 400 times 240 letters
        // is 96000 bytes, above the 65536 allowed per instance.
        for (int i = 0; i < 400; ++i) {
            std::fprintf(out, "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,500\n%d %s\n\n", i + 1, i / 60,
                         i % 60, i / 60, i % 60, i, words.c_str());
        }
        std::fclose(out);
    }
    // Holds the closed instances of both rounds, 21 each, up to the end, where they are asked for
    // their values again.
    std::vector<PluginInstance> closed;
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "converting to regions" : "drawing only");
        std::vector<float> values = testchunk::initialValues();
        values[kParamSubtitles] = 1.0f;
        values[kParamSubtitleSource] = 1.0f;
        values[kParamNextSub] = 1.0f;
        values[kParamConvertToRegions] = convert ? 1.0f : 0.0f;
        const Bytes state =
            testchunk::frame(testchunk::record(values, convert ? subs : QM_SAMPLE_SUBS));
        // One life of an instance: open, load, start, draw, convert if asked, close. It returns
        // nothing, so the fatal assertions inside can be used; they leave this lambda and not the
        // test.
        const auto cycle = [&] {
            const PluginInstance plugin = create();
            plugin.dispatch(effOpen);
            ASSERT_EQ(plugin.setChunk(state), 1);
            plugin.dispatch(effMainsChanged, 0, 1);
            video.activatePending();
            standin::StandInProcessor* processor = video.current();
            ASSERT_NE(processor, nullptr);
            // Setting the path waits 30 ms for its parse, which a sanitized,
            // loaded machine may need longer for: frames until it shows.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool drawn = false;
            for (int i = 0; !drawn && std::chrono::steady_clock::now() < deadline; ++i) {
                // The first five frames follow one another at once; after that each waits 10 ms,
                // so a slow parse is not met by a busy loop.
                if (i >= 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // The times cycle through 1.00, 1.04, 1.08, 1.12 and 1.16 s. In the generated file
                // they fall inside the cue from 1.0 to 1.5 s.
                IVideoFrame* out = processor->renderFrame(1.0 + (i % 5) * 0.04, 25.0);
                ASSERT_NE(out, nullptr);
                // The input is one flat value, so a single differing byte means that something was
                // drawn on it.
                drawn = std::memcmp(out->get_bits(), picture.data(), picture.size()) != 0;
                // Frames are counted by reference; one that is not released would show up as
                // growth of the heap.
                out->Release();
            }
            EXPECT_TRUE(drawn) << "the instance drew its subtitles";
            // The same for the conversion, whose passes come every 501 ms.
            while (convert && std::chrono::steady_clock::now() < deadline) {
                plugin.dispatch(effEditIdle);
                std::size_t regions = 0;
                // Only entries marked as regions count, and one per cue makes 400. The deadline is
                // the one the drawing started with, so both waits share ten seconds.
                for (const auto& m : project.list()) regions += m.isRegion ? 1 : 0;
                if (regions >= 400) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            plugin.dispatch(effClose);
            EXPECT_EQ(video.current(), nullptr);
            closed.push_back(plugin);
        };
        // The first cycle is not measured: allocations made once per process or per mode fall into
        // it and would otherwise be charged to the closed instances.
        cycle();
        if (convert) {
            std::size_t regions = 0;
            for (const auto& m : project.list()) regions += m.isRegion ? 1 : 0;
            EXPECT_EQ(regions, 400u) << "the conversion ran";
        }
        const std::size_t afterFirst = heapInUse();
        constexpr int kCycles = 20;
        for (int i = 0; i < kCycles; ++i) cycle();
        // Sizes are unsigned, so a heap that shrank would give a huge difference. Subtracting the
        // smaller number makes it 0: from 5000 down to 4900 is 4900 - 4900.
        const std::size_t grown = heapInUse() - std::min(heapInUse(), afterFirst);
        EXPECT_LE(grown, std::size_t{2} << 20);
        // Over twenty cycles this allows about 1.25 MB, so it is the tighter of the two bounds.
        EXPECT_LE(grown / kCycles, std::size_t{64} << 10);
        // The measured number goes into the test report under a name for each mode, so a slow rise
        // can be seen before it reaches the bound.
        RecordProperty(
            convert ? "bytes_per_closed_converting_instance" : "bytes_per_closed_instance",
            static_cast<int>(grown / kCycles));
    }
    ::unlink(subs.c_str());
    ::rmdir(dir);

    // A closed instance still answers the host.
    for (const PluginInstance& plugin : closed) {
        // The parameters come from the chunk loaded before the close, so the answers show kept
        // state and not the defaults of an emptied record.
        EXPECT_EQ(plugin.getParameter(kParamSubtitles), 1.0f);
        EXPECT_EQ(plugin.paramDisplay(kParamFontSize), "27 px");
        EXPECT_FALSE(plugin.getChunk().empty());
    }
}

// After effClose nothing a late request does brings the instance back: no
// processor, no loader thread, no chunk applied; the kept values still answer.
TEST_F(ModuleTest, LateRequestsAfterCloseDoNothing) {
    standin::StandInVideo& video = standin::StandInVideo::instance();
    video.install();
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    std::vector<float> values = testchunk::initialValues();
    values[kParamConvertToRegions] = 1.0f;
    const PluginInstance plugin = create();
    plugin.dispatch(effOpen);
    plugin.dispatch(effClose);
    // Taken after the close, this is the state that the refused chunk below must leave as it is.
    const std::vector<std::uint8_t> kept = plugin.getChunk();
    // Linux lists one directory per thread under /proc/self/task; entries that start with a dot
    // are skipped.
    const auto threads = [] {
        std::size_t n = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
            ::closedir(d);
        }
        return n;
    };
    const std::size_t before = threads();

    // A closed instance answers 0, unlike an open one, which answers 1 even to a chunk it refuses.
    EXPECT_EQ(plugin.setChunk(testchunk::frame(testchunk::record(values, QM_SAMPLE_SUBS))), 0);
    EXPECT_EQ(plugin.getChunk(), kept) << "the chunk was not applied";
    // The write itself is still accepted, as the last line checks, but the idle pass after it must
    // not start the conversion that this parameter turns on.
    plugin.setParameter(kParamConvertToRegions, 1.0f);
    EXPECT_EQ(plugin.dispatch(effEditIdle), 0);
    EXPECT_EQ(plugin.dispatch(effConnectInput, 0, 1), 0);
    EXPECT_EQ(plugin.dispatch(effMainsChanged, 0, 1), 0);
    // Any processor requested by the late calls would become current here, so the null below means
    // that none was requested.
    video.activatePending();
    EXPECT_EQ(video.current(), nullptr) << "no processor made again";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(threads(), before) << "no loader thread started";
    EXPECT_EQ(plugin.getParameter(kParamConvertToRegions), 1.0f);
}

TEST(ModuleUnload, UnloadingAfterCloseWhileALoaderEndsIsSurvived) {
    // RTLD_NOLOAD yields a handle only if the module is already loaded, and that handle counts as
    // a reference to be given back. In that case the child would inherit the loaded module and its
    // dlclose would not unload anything.
    if (void* loaded = ::dlopen(QM_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(loaded);
        GTEST_SKIP() << "the module is loaded in this process already";
    }
    // Dense cues up to the read limit: a parse that may outlast the close's
    // wait, so a loader thread still runs when the module goes.
    char dir[] = "/tmp/qm-unload-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/dense.srt";
    {
        std::string bytes;
        // A cue adds at most 127 bytes and the loop stops 128 below 8 MiB, so the file stays under
        // that size. Hours, minutes and seconds come from i: 3661 gives 01:01:01.
        for (int i = 0; bytes.size() < (8u << 20) - 128; ++i) {
            char cue[128];
            std::snprintf(
                cue, sizeof cue, "%d\n%02d:%02d:%02d,000 --> %02d:%02d:%02d,500\nline %d\n\n",
                i + 1, i / 3600 % 100, i / 60 % 60, i % 60, i / 3600 % 100, i / 60 % 60, i % 60, i);
            bytes += cue;
        }
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    const std::vector<float> values = testchunk::initialValues();
    const Bytes state = testchunk::frame(testchunk::record(values, path));
    // The test runs in a child because a thread still executing in an unloaded module would kill
    // the process; here that ends the child and the parent reports it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // On one processor four parses outlast the close's bounded wait.
        cpu_set_t cpus;
        if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (!CPU_ISSET(cpu, &cpus)) continue;
                // The set being searched is overwritten with the one processor found, so the loop
                // has to end right after.
                CPU_ZERO(&cpus);
                CPU_SET(cpu, &cpus);
                ::sched_setaffinity(0, sizeof cpus, &cpus);
                break;
            }
        }
        using Main = AEffect* (*)(audioMasterCallback);
        // Six rounds of load, four instances, close and unload give the race between a loader's
        // end and the unloading several chances.
        for (int cycle = 0; cycle < 6; ++cycle) {
            void* handle = ::dlopen(QM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
            // The codes 2, 3 and 4 tell the parent which step failed. _exit leaves without the
            // cleanup and buffered output that the child copied from the test process.
            if (handle == nullptr) ::_exit(2);
            auto main = reinterpret_cast<Main>(::dlsym(handle, "VSTPluginMain"));
            if (main == nullptr) ::_exit(3);
            std::vector<AEffect*> effects;
            for (int i = 0; i < 4; ++i) {
                AEffect* effect = main(&StandInHost::callback);
                if (effect == nullptr) ::_exit(4);
                effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
                // For this request the value is the byte count and the pointer the data; the
                // dispatcher takes a plain pointer, hence the cast.
                effect->dispatcher(effect, effSetChunk, 0, static_cast<VstIntPtr>(state.size()),
                                   const_cast<std::uint8_t*>(state.data()), 0.0f);
                effects.push_back(effect);
            }
            ::usleep(10000);  // the loaders are inside their reads or parses
            // The module goes directly after the last close, with no pause in which a loader could
            // finish on its own.
            for (AEffect* effect : effects)
                effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
            ::dlclose(handle);
        }
        ::_exit(0);
    }
    int status = 0;
    // The parent waits before it removes the file, which the child's loaders may still be reading,
    // and it removes it ahead of the checks so that a failure leaves nothing behind.
    const pid_t waited = ::waitpid(child, &status, 0);
    ::unlink(path.c_str());
    ::rmdir(dir);
    ASSERT_EQ(waited, child);
    EXPECT_TRUE(WIFEXITED(status))
        << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // -1 stands for an end by signal, so it cannot be taken for one of the child's own codes.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(QmHostTool, ErrorsNameTheProblemAndExitNonZero) {
    // Status 2 is for a wrong command line and 1 for a plug-in that does not load. The last two
    // rows separate a missing file from one that exists but is no plug-in; both messages must name
    // the path.
    const struct {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "usage: qm-host"},
        {"info", 2, "exactly one argument"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"info /nonexistent/quillmark.so", 1, "cannot load plug-in '/nonexistent/quillmark.so'"},
        {"info /bin/true", 1, "cannot load plug-in '/bin/true'"},
    };
    for (const auto& c : cases) {
        const CommandResult r = runCommand(std::string(QM_HOST_TOOL) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
}

}  // namespace
