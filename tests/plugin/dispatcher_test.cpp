// Dispatcher rows that need seams the host cannot offer: the editor hooks and
// a host callback that fails.

#include "plugin/dispatcher.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "editor/editor_hooks.h"

namespace {

// Records what the fake hooks were asked to do, in call order, so that a test can compare a whole
// editor life with one list of strings.
struct EditorLog {
    std::vector<std::string> events;
    // Counting starts at 1 because the number is turned into a pointer: 0 would come out as null,
    // the value failingCreate uses for failure.
    int next = 1;
};
EditorLog g_editor;

void* fakeCreate(void* parent, panel::Source* source) {
    g_editor.events.push_back(std::string("create parent=") +
                              std::to_string(reinterpret_cast<std::uintptr_t>(parent)) +
                              (source ? " source" : " nosource"));
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(g_editor.next++));
}
void fakeDestroy(void* handle) {
    g_editor.events.push_back("destroy " +
                              std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
}
void fakeSync(void* handle) {
    g_editor.events.push_back("sync " + std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
}
constexpr EditorHooks kFakeHooks = {&fakeCreate, &fakeDestroy, &fakeSync};

// Logs nothing, so an event seen with these hooks can only come from a destroy or sync call.
void* failingCreate(void*, panel::Source*) {
    return nullptr;
}
constexpr EditorHooks kFailingHooks = {&failingCreate, &fakeDestroy, &fakeSync};

VstIntPtr quietHost(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
    return opcode == audioMasterVersion ? 2400 : 0;
}

bool g_throwOnAutomate = false;
// Throws only while the flag is set, so that VSTPluginMain can still question the host and build
// the instance first.
VstIntPtr throwingHost(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float) {
    if (opcode == audioMasterAutomate && g_throwOnAutomate)
        throw std::runtime_error("host failure");
    return 0;
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Restarts the handle numbers too, so the first editor a test creates is 1 again.
        g_editor = EditorLog{};
        setEditorHooksForTesting(&kFakeHooks);
    }
    void TearDown() override { setEditorHooksForTesting(nullptr); }
    VstIntPtr send(AEffect* e, VstInt32 opcode, void* ptr = nullptr) {
        return e->dispatcher(e, opcode, 0, 0, ptr, 0.0f);
    }
};

TEST_F(DispatcherTest, EditorOpenIdleCloseCycle) {
    AEffect* e = VSTPluginMain(&quietHost);
    ASSERT_NE(e, nullptr);
    auto* parent = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x4a00007));

    EXPECT_EQ(send(e, effEditOpen, parent), 1);
    EXPECT_EQ(send(e, effEditOpen, parent), 1) << "a second open keeps the one editor";
    send(e, effEditIdle);
    send(e, effEditClose);
    send(e, effEditClose);
    send(e, effEditIdle);
    EXPECT_EQ(send(e, effEditOpen, parent), 1);
    send(e, effClose);  // closes the editor too
    // The record is used again after effClose, so it has to outlive the close, and this second
    // close must not destroy the editor once more.
    send(e, effClose);

    // The repeated open, the repeated close and the idle pass without an editor leave no line.
    // Handle 1 ends through effEditClose, handle 2 through effClose.
    const std::vector<std::string> expected = {
        "create parent=" + std::to_string(0x4a00007) + " source", "sync 1",    "destroy 1",
        "create parent=" + std::to_string(0x4a00007) + " source", "destroy 2",
    };
    EXPECT_EQ(g_editor.events, expected);
}

TEST_F(DispatcherTest, FailedEditorAnswersZeroAndIsNotSynced) {
    setEditorHooksForTesting(&kFailingHooks);
    AEffect* e = VSTPluginMain(&quietHost);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(send(e, effEditOpen), 0);
    send(e, effEditIdle);
    send(e, effEditClose);
    // failingCreate writes no event, so an empty log shows that neither sync nor destroy was
    // called after the failed open.
    EXPECT_TRUE(g_editor.events.empty());
}

TEST_F(DispatcherTest, HostFailureDuringIdleIsContained) {
    AEffect* e = VSTPluginMain(&throwingHost);
    ASSERT_NE(e, nullptr);
    g_throwOnAutomate = true;
    EXPECT_EQ(send(e, effEditIdle), 0);
    // Cleared at once because the flag is global and would otherwise stay set for later tests.
    g_throwOnAutomate = false;
    EXPECT_EQ(e->getParameter(e, 0), 1.0f) << "the instance stays usable";
    EXPECT_EQ(send(e, effGetVstVersion), 2400);
}

}  // namespace
