#pragma once
// Stand-in: included by GoogleTest on macOS; macOS 11 as the oldest target.
#define MAC_OS_X_VERSION_MIN_REQUIRED 110000
