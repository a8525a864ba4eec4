// The sandbox's host functions (the global `quillmat` table: probe, log, now) and the conversions
// behind them, which can be checked without a real image: UTC calendar splitting and the probe
// table built from ImageMeta.
#pragma once

#include <cstdint>
#include <filesystem>

#include "imaging/probe.h"

struct lua_State;

namespace quillmat::script::host {

// Sets the global `quillmat` table. A lua_CFunction: it may raise, so call it protected.
int install(lua_State* L);

struct UtcTime {
    std::int64_t y = 1970;
    int m = 1, d = 1, h = 0, mi = 0, s = 0;
    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// Seconds since 1970 as a proleptic Gregorian UTC time; negative counts as 0.
UtcTime utc_time(std::int64_t seconds);

// The file's modification time in whole seconds since 1970; 0 when it cannot be read.
std::int64_t modification_seconds(const std::filesystem::path& path);

// Pushes the probe table (width, height, orientation, has_exif, date, camera) onto the stack.
// The date is the EXIF date, else the UTC date of mtime_seconds. May raise a Lua memory error,
// so call it only where a Lua error may be raised.
void push_probe_table(lua_State* L, const transcode::ImageMeta& meta, std::int64_t mtime_seconds);

}  // namespace quillmat::script::host
