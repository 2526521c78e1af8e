#pragma once
// The switches of a track row (trackRowPeakColor, TrackFlags) by name, so a
// call or a table row reads without counting arguments.

constexpr bool kRecArmed = true, kNotArmed = false;
constexpr bool kAccented = true, kNotAccented = false;
constexpr bool kHasVideo = true, kNoVideo = false;
