// The walk of a library folder's tree, and the test of a stored path against the tree as it is.
//
// The walk holds each directory it lists open and reaches every subdirectory relative to that
// descriptor, refusing a link at the moment of the open. Walking by names instead lets a
// directory that is exchanged for a link between its listing and its opening lead the walk out
// of the folder, into any directory the user can read; by descriptors, what the walk lists is
// always inside the folder, whatever is renamed under it meanwhile.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

// What a walk asks of its caller. A visitor is any type with these members; the walk is a
// template over it, so that the calls made for every entry (the skip test, and the file handed
// over) are direct calls, not calls through a function object.
//   bool skips(std::string_view name)         entries (files and directories) passed over
//   bool enters(const std::filesystem::path&) asked for every directory, the root included,
//                                             before it is opened
//   void on_file(const WalkedFile&)
//   void on_error(const WalkError&)

// Depth first, directories before their contents, in the order the file system lists them. The
// root is opened as named (a folder added through a link is walked); below it links are neither
// followed nor yielded as files, and a directory replaced by a link, or gone, between its listing
// and its opening is passed over like a link, not reported. Entry types come from the listing;
// only a file system that leaves them out is asked per entry. Other errors are reported and the
// walk goes on. Holds one descriptor per level of depth.
template <typename Visitor>
void walk_directory_tree(const std::filesystem::path& root, Visitor& visitor);

namespace walk_detail {

std::string failure_text(const std::filesystem::path& path, int error);

// Takes `dir_fd` over; it is closed when the listing ends. `dir_text` is `dir` followed by a
// separator, the prefix of every file path handed out: a file's path is that prefix and its name,
// joined as text in one reused buffer, where a path object per file cost an allocation and a
// parse of its components.
template <typename Visitor>
void walk_open_directory(int dir_fd, const std::filesystem::path& dir, const std::string& dir_text,
                         std::string& file_path, Visitor& visitor) {
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    visitor.on_error(WalkError{failure_text(dir, error), dir.string()});
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) visitor.on_error(WalkError{failure_text(dir, errno), dir.string()});
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || visitor.skips(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) visitor.on_error(WalkError{failure_text(dir / name, errno), (dir / name).string()});
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) {
      file_path.assign(dir_text).append(name);
      visitor.on_file(WalkedFile{file_path, ::dirfd(listing), entry->d_name});
      continue;
    }
    if (type != DT_DIR) continue;
    std::filesystem::path child = dir / name;
    if (!visitor.enters(child)) continue;
    const int child_fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      // A link (ELOOP, or ENOTDIR where the flags meet it that way), a file or nothing now stands
      // where the directory was listed: passed over as the walk passes over links.
      if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        visitor.on_error(WalkError{failure_text(child, errno), child.string()});
      }
      continue;
    }
    walk_open_directory(child_fd, child, child.string() + '/', file_path, visitor);
  }
  ::closedir(listing);
}

}  // namespace walk_detail

template <typename Visitor>
void walk_directory_tree(const std::filesystem::path& root, Visitor& visitor) {
  if (!visitor.enters(root)) return;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    visitor.on_error(WalkError{walk_detail::failure_text(root, errno), root.string()});
    return;
  }
  // Joined as `root / name` would be: no second separator after a root that ends in one.
  std::string root_text = root.string();
  if (!root_text.empty() && root_text.back() != '/') root_text += '/';
  std::string file_path;
  walk_detail::walk_open_directory(fd, root, root_text, file_path, visitor);
}

// True when reaching `path` from `root` passes through a link below `root` (the file itself
// included): the walk cannot reach it, and whatever the name shows lies elsewhere. False for a
// path outside `root` or one whose lookup fails before it meets a link.
bool path_crosses_link(const std::filesystem::path& root, const std::string& path);

}  // namespace kestrova::folders
