// A GInputStream over a byte range of an open file, so the web view streams local media
// (a video seek asks for a range) instead of receiving it whole in memory.
#pragma once

#include <cstdint>

#include <gio/gio.h>

namespace kestrova::desktop_gtk {

// Takes ownership of `fd`; the stream reads [offset, offset + length) and then reports the end.
GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace kestrova::desktop_gtk
