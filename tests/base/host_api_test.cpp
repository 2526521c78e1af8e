/*
 * Checks how host functions are looked up by name through a callback installed for the whole
 * process. Three fake hosts take turns behind the lookup: one answers with a known address, one
 * records the name and answers zero, and one throws. Each step relies on the callback left by the
 * step before, so the order of the checks matters.
 */
#include "base/host_api.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/video_bridge.h"

namespace {

std::vector<std::string> g_askedA;
std::vector<std::string> g_askedB;
int g_functionA;

// Answers only the exact opcode and index pair, so a lookup that passes other values gets 0 and
// the test fails.
VstIntPtr hostA(AEffect*, VstInt32 opcode, VstInt32 index, VstIntPtr, void* ptr, float) {
    if (opcode == kReaperExtOpcode && index == kReaperGetFuncIndex) {
        g_askedA.emplace_back(static_cast<const char*>(ptr));
        return reinterpret_cast<VstIntPtr>(&g_functionA);
    }
    return 0;
}

VstIntPtr hostB(AEffect*, VstInt32, VstInt32, VstIntPtr, void* ptr, float) {
    g_askedB.emplace_back(static_cast<const char*>(ptr));
    return 0;
}

VstIntPtr throwingHost(AEffect*, VstInt32, VstInt32, VstIntPtr, void*, float) {
    throw std::runtime_error("host failure");
}

// One process-wide installation: the cases run in order in one test.
TEST(HostApi, InstallationAndLookup) {
    EXPECT_EQ(g_getFunc, nullptr);
    EXPECT_EQ(hostcbApiResolver("GetRegionOrMarker"), nullptr) << "nothing installed yet";

    installHostApi(nullptr);
    EXPECT_EQ(g_getFunc, nullptr);

    installHostApi(&hostA);
    ASSERT_NE(g_getFunc, nullptr);
    EXPECT_EQ(g_getFunc("GetRegionOrMarker"), &g_functionA);
    EXPECT_EQ(g_askedA, std::vector<std::string>{"GetRegionOrMarker"});
    EXPECT_EQ(g_getFunc(nullptr), nullptr);
    EXPECT_EQ(g_askedA.size(), 1u) << "a null name never reaches the host";

    EXPECT_EQ(hostFunction<int*>("GetRegionOrMarker"), &g_functionA) << "typed as asked";

    installHostApi(nullptr);
    EXPECT_EQ(g_getFunc("ColorToNative"), &g_functionA) << "a null callback keeps the earlier one";

    // The bridge's entry point installs the same lookup.
    VideoBridge::installReaperApi(&hostB);
    EXPECT_EQ(g_getFunc("ColorToNative"), nullptr);
    EXPECT_EQ(g_askedB, std::vector<std::string>{"ColorToNative"}) << "the latest callback wins";

    // The exception has to be turned into a null result inside the lookup; if it escaped, the
    // comparison below would fail.
    installHostApi(&throwingHost);
    EXPECT_EQ(g_getFunc("AddProjectMarker2"), nullptr);
}

}  // namespace
