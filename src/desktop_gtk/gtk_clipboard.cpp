/*
 * Copies an RGBA image into a buffer of its own, hands it to the main loop in a heap-allocated
 * job, and blocks the caller on a future until the clipboard step reports back. The callback owns
 * the job and may run after the caller has stopped waiting, so nothing in it may refer to the
 * caller's image or stack.
 */
#include "desktop_gtk/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace kestrova::gtk_clipboard {

std::optional<std::string> write_clipboard_image(const media_links::ClipboardImage& image) {
  // Rows are packed at 4 bytes a pixel: 2 by 3 pixels need exactly 24 bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::string("the image to copy is empty or incomplete");
  }
  struct Job {
    std::promise<std::optional<std::string>> done;
    std::vector<std::uint8_t>* pixels;
    int width;
    int height;
  };
  // The pixels belong to the pixbuf once it exists; the caller may give up waiting meanwhile.
  auto* job = new Job{{}, new std::vector<std::uint8_t>(image.rgba), static_cast<int>(image.width),
                      static_cast<int>(image.height)};
  auto future = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            job->pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, job->width, job->height, job->width * 4,
            [](guchar*, gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, job->pixels);
        if (pixbuf == nullptr) {
          // Without a pixbuf the destroy function never runs, so the buffer is freed here.
          delete job->pixels;
          job->done.set_value(std::string("the image could not be prepared for the clipboard"));
          return G_SOURCE_REMOVE;
        }
        gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
        // The clipboard holds its own reference.
        g_object_unref(pixbuf);
        job->done.set_value(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      job);
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::string("the clipboard did not answer within 10 s");
  }
  return future.get();
}

}  // namespace kestrova::gtk_clipboard
