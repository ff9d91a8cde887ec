// Descriptor-level helpers for the files the application writes itself.
#pragma once

#include <cstddef>

namespace kestrova::file_io {

// Writes all `size` bytes, carrying on after short writes and signals. On failure returns false
// with errno describing the failed write.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace kestrova::file_io
