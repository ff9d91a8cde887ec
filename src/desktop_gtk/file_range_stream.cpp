#include "desktop_gtk/file_range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrova::desktop_gtk {
namespace {

struct FileRangeStream {
  GInputStream parent;
  int fd;
  std::uint64_t next;  // file offset of the next read
  std::uint64_t end;   // one past the last byte to serve
};

struct FileRangeStreamClass {
  GInputStreamClass parent_class;
};

GType file_range_stream_get_type();
G_DEFINE_TYPE(FileRangeStream, file_range_stream, G_TYPE_INPUT_STREAM)

// The web view reads through the default async path, which runs this on a GIO worker thread.
gssize file_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<FileRangeStream*>(stream);
  if (self->next >= self->end) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, self->end - self->next));
  for (;;) {
    const ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->next));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "read failed: %s", g_strerror(code));
      return -1;
    }
    // A file that shrank ends early; the web view sees a short body rather than garbage.
    if (n == 0) self->end = self->next;
    self->next += static_cast<std::uint64_t>(n);
    return n;
  }
}

gboolean file_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<FileRangeStream*>(stream);
  if (self->fd >= 0) {
    ::close(self->fd);
    self->fd = -1;
  }
  return TRUE;
}

void file_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<FileRangeStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(file_range_stream_parent_class)->finalize(object);
}

void file_range_stream_class_init(FileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = file_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = file_range_stream_close;
}

void file_range_stream_init(FileRangeStream* self) {
  self->fd = -1;
  self->next = 0;
  self->end = 0;
}

}  // namespace

GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<FileRangeStream*>(g_object_new(file_range_stream_get_type(), nullptr));
  self->fd = fd;
  self->next = offset;
  self->end = offset + length;
  return G_INPUT_STREAM(self);
}

}  // namespace kestrova::desktop_gtk
