/*
 * Saved plugin state is checked here in both directions: serialize turns a BridgeState into a
 * record, parse reads one back, and frame and unframe wrap the record for the host. Expected and
 * broken records are built by testchunk::record, so serialize is compared with bytes it did not
 * produce itself. Out-of-range values are corrected in what is written, and a refused parse must
 * not touch its target.
 */
#include "plugin/state_chunk.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/chunk_bytes.h"

namespace {

using testchunk::asString;

TEST(StateRecordWriter, ClampsValuesAndCutsThePath) {
    vststate::BridgeState state;
    state.values[1] = 1.5f;
    state.values[2] = std::numeric_limits<float>::quiet_NaN();
    state.values[3] = -0.5f;
    state.values[4] = -std::numeric_limits<float>::infinity();
    // Byte 1023 is the last one kept and byte 1024 the first one cut, so the 'z' and 'y' markers
    // expose a cut that is off by one.
    state.path = std::string(2000, 'a');
    state.path[1023] = 'z';
    state.path[1024] = 'y';

    const std::string written = vststate::serialize(state);
    ASSERT_EQ(written.size(), 68u + 1024u);

    vststate::BridgeState read;
    ASSERT_TRUE(vststate::parse(written, read));
    EXPECT_EQ(read.values[1], 1.0f);
    EXPECT_EQ(read.values[2], 0.0f);
    EXPECT_EQ(read.values[3], 0.0f);
    EXPECT_EQ(read.values[4], 0.0f);
    EXPECT_EQ(read.values[0], state.values[0]);
    EXPECT_EQ(read.path, state.path.substr(0, 1024));
}

TEST(StateRecordWriter, DefaultRecordBytes) {
    const vststate::BridgeState defaults;
    // The comparison is byte for byte, so the fractions are computed in float here as well; a
    // changed default breaks this test.
    const std::vector<float> values = {1.0f,    0.288f,       1.0f, 1.0f, 0.0f,
                                       0.0f,    1.0f / 52.0f, 1.0f, 1.0f, 5.0f / 11.0f,
                                       0.3125f, 1.0f / 19.0f, 1.0f, 1.0f, 0.0f};
    EXPECT_EQ(vststate::serialize(defaults), asString(testchunk::record(values, "")));
}

TEST(StateRecordReader, RefusalLeavesTheTargetUntouched) {
    vststate::BridgeState target;
    target.values.fill(0.125f);
    target.path = "keep me";
    const vststate::BridgeState before = target;

    // In the last two cases the final argument breaks the record: 1025 is one above the 1024 path
    // bytes the writer keeps, and 4 is one more than the three bytes of "abc".
    const std::string cases[] = {
        "",
        "QEZ",
        asString(testchunk::record(std::vector<float>(15, 0.5f), "p", 0)),
        asString(testchunk::record(std::vector<float>(15, 0.5f), "", 1, 15, 1025)),
        asString(testchunk::record(std::vector<float>(15, 0.5f), "abc", 1, 15, 4)),
    };
    for (const std::string& bytes : cases) {
        EXPECT_FALSE(vststate::parse(bytes, target)) << bytes.size();
        EXPECT_EQ(target.values, before.values);
        EXPECT_EQ(target.path, before.path);
    }
}

TEST(StateRecordReader, SmallestAcceptableRecord) {
    const std::vector<float> five = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    vststate::BridgeState out;
    // The 0.9 filling shows that slots 5 to 14, which the record lacks, are reset to the defaults
    // instead of keeping what the target held.
    out.values.fill(0.9f);
    ASSERT_TRUE(vststate::parse(asString(testchunk::record(five, "")), out));
    const vststate::BridgeState defaults;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out.values[i], five[i]);
    for (size_t i = 5; i < 15; ++i) EXPECT_EQ(out.values[i], defaults.values[i]) << i;
    EXPECT_TRUE(out.path.empty());
}

TEST(HostFrame, UnframeReadsNothingBeyondTheHostsCount) {
    const std::string record = asString(testchunk::record(std::vector<float>(15, 0.5f), "/a"));
    const std::string framed = vststate::frame(record);
    std::string out;
    ASSERT_TRUE(vststate::unframe(framed.data(), static_cast<std::int64_t>(framed.size()), out));
    EXPECT_EQ(out, record);
    // Trailing host bytes beyond the frame's own total are not part of the record.
    const std::string padded = framed + "junk";
    ASSERT_TRUE(vststate::unframe(padded.data(), static_cast<std::int64_t>(padded.size()), out));
    EXPECT_EQ(out, record);

    // One byte short of the frame is refused, as are a null pointer and a negative count.
    EXPECT_FALSE(
        vststate::unframe(framed.data(), static_cast<std::int64_t>(framed.size()) - 1, out));
    EXPECT_FALSE(vststate::unframe(nullptr, 100, out));
    EXPECT_FALSE(vststate::unframe(framed.data(), 7, out));
    EXPECT_FALSE(vststate::unframe(framed.data(), -1, out));
}

}  // namespace
