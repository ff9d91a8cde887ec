// The walk of a library folder's tree, and the test of a stored path against the tree as it is.
//
// The walk holds each directory it lists open and reaches every subdirectory relative to that
// descriptor, refusing a link at the moment of the open. Walking by names instead lets a
// directory that is exchanged for a link between its listing and its opening lead the walk out
// of the folder, into any directory the user can read; by descriptors, what the walk lists is
// always inside the folder, whatever is renamed under it meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::folders {

struct WalkError {
  std::string message;
  std::string path;  // the directory or entry that could not be read
};

// A file the walk met. `dir_fd` is the open directory that lists it as `name`; both are valid
// only while on_file runs. Asking about the file through them costs no second lookup of its
// path, and answers for the file the walk listed, whatever now stands at its path.
struct WalkedFile {
  const std::string& path;
  int dir_fd = -1;
  const char* name = nullptr;
};

struct WalkVisitor {
  // Entries (files and directories) whose name this answers true for are passed over.
  std::function<bool(std::string_view name)> skips;
  // Asked for every directory, the root included, before it is opened.
  std::function<bool(const std::filesystem::path& dir)> enters;
  std::function<void(const WalkedFile& file)> on_file;
  std::function<void(const WalkError& error)> on_error;
};

// Depth first, directories before their contents, in the order the file system lists them. The
// root is opened as named (a folder added through a link is walked); below it links are neither
// followed nor yielded as files, and a directory replaced by a link, or gone, between its listing
// and its opening is passed over like a link, not reported. Entry types come from the listing;
// only a file system that leaves them out is asked per entry. Other errors are reported and the
// walk goes on. Holds one descriptor per level of depth.
void walk_directory_tree(const std::filesystem::path& root, const WalkVisitor& visitor);

// True when reaching `path` from `root` passes through a link below `root` (the file itself
// included): the walk cannot reach it, and whatever the name shows lies elsewhere. False for a
// path outside `root` or one whose lookup fails before it meets a link.
bool path_crosses_link(const std::filesystem::path& root, const std::string& path);

}  // namespace kestrova::folders
