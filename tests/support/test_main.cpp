// The main of every test executable: each test process gets a hub segment and
// logs of its own before any test runs.

#include <gtest/gtest.h>

#include "support/process_isolation.h"

int main(int argc, char** argv) {
    const testseam::ProcessIsolation isolation("test");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
