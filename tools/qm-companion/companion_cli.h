#pragma once
// What qm-companion's commands share: command-line values (a bad one is a
// usage error) and opening the plug-in's hub segment with the reasons spelled out.

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/cli.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"

namespace companion {

[[noreturn]] inline void usageError(const std::string& message) {
    cli::usageError("qm-companion", message);
}

inline double number(const std::string& option, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value)) {
        usageError(option + " takes a number, not '" + text + "'");
    }
    return value;
}

inline int integer(const std::string& option, const char* text) {
    const double value = number(option, text);
    if (value != std::floor(value) || std::fabs(value) > 1e9)
        usageError(option + " takes a whole number, not '" + text + "'");
    return static_cast<int>(value);
}

// The reader for the plug-in's segment, with the reasons spelled out.
inline void openHub(hub::HubReader& reader) {
    const std::string object = std::string("/") + hub::segmentName();
    if (!reader.open(hub::segmentName())) {
        throw cli::ToolError{cli::kExitFailure,
                             "no hub segment " + object +
                                 " of this user: is the plug-in loaded (in REAPER or qm-host)?"};
    }
    if (!reader.layoutOk()) {
        throw cli::ToolError{cli::kExitFailure,
                             "segment " + object + " has layout version " +
                                 std::to_string(reader.peerLayoutVersion()) + " and size " +
                                 std::to_string(reader.peerSegmentSize()) +
                                 " bytes; this tool reads version 4 of 13825132 bytes"};
    }
}

}  // namespace companion
