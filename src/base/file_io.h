// Descriptor-level helpers for the files the application writes itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace kestrova::file_io {

// Writes all `size` bytes, carrying on after short writes and signals. On failure returns false
// with errno describing the failed write.
bool write_all(int fd, const void* data, std::size_t size);

// The library directory and the folders inside it hold what only their owner may read (paths,
// places, names, thumbnails): `dir` and its missing parents are created 0700 whatever the umask,
// and an existing `dir` of this user loses its group and other bits. Files the application
// creates there are 0600 at their own open.
void create_private_directory(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kestrova::file_io
