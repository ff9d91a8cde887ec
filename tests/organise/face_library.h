// A library for face tests: one folder (and a second one for cross-folder cases) whose images and
// videos carry detections with chosen vectors, and small readers of the assignment rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "support/media_library.h"

namespace kestrova::test {

// A 1152-float unit vector pointing mostly along axis `axis`, tilted towards axis+1 by `tilt`.
inline std::vector<float> face_vector(int axis, float tilt = 0.0f) {
  // The length is sqrt(1 + tilt²), so a zero tilt gives length 1. The cosine with the untilted
  // vector of the same axis is 1 / sqrt(1 + tilt²): a tilt of 0.5 gives about 0.894, and a larger
  // tilt lowers it further.
  std::vector<float> v(1152, 0.0f);
  v[static_cast<std::size_t>(axis) % 1152] = 1.0f;
  // Both indices wrap at 1152, so axis 1151 puts its tilt on component 0 instead of writing past
  // the end.
  v[static_cast<std::size_t>(axis + 1) % 1152] = tilt;
  return v;
}

class FaceLibrary : public MediaLibrary {
 public:
  FaceLibrary() {
    folder = add_folder(media_dir());
    other_folder = add_folder(media_dir() / "other");
  }
  std::int64_t image(std::int64_t in_folder = 0) {
    // The number makes the path unique and also moves the last timestamp on by a second per item,
    // so later images can be told apart by time. A zero folder id stands for `folder`; the path
    // lies under media_dir() in either case.
    const int n = ++counter_;
    return add_image(in_folder ? in_folder : folder, (media_dir() / ("i" + std::to_string(n) + ".jpg")).string(),
                     1'700'000'000, 1'700'000'000 + n);
  }
  std::int64_t video() {
    // Images and videos share the counter: after one image the first video is v2.mp4.
    return add_video(folder, (media_dir() / ("v" + std::to_string(++counter_) + ".mp4")).string(), 1'700'000'000,
                     1'700'000'000);
  }
  std::int64_t person(const std::string& name, std::int64_t in_folder = 0) {
    db().execute("INSERT INTO faces (name, folder_id) VALUES (?1, ?2)", name, in_folder ? in_folder : folder);
    return db().last_insert_rowid();
  }
  std::int64_t detection(std::int64_t image_id, const std::vector<float>& v, float x = 0.25f) {
    // The detection starts with face_id -1; a person is tied to it through face_images rows
    // instead, as manual() and removed() write them. Pass x below 0.75, where the box ends.
    db().prepare(
            "INSERT INTO face_image_embeddings (x_start, y_start, x_end, y_end, face_id, image_id, vector) "
            "VALUES (?1, 0.5, 0.75, 1.0, -1, ?2, ?3)")
        .bind(1, static_cast<double>(x))
        .bind(2, image_id)
        .bind_blob(3, db::vector_blob(v))
        .run();
    return db().last_insert_rowid();
  }
  std::int64_t video_detection(std::int64_t video_id, const std::vector<float>& v) {
    db().prepare(
            "INSERT INTO face_video_embeddings (frame_idx, x_start, y_start, x_end, y_end, face_id, video_id, vector) "
            "VALUES (-1, 0.0, 0.0, 1.0, 1.0, -1, ?1, ?2)")
        .bind(1, video_id)
        .bind_blob(2, db::vector_blob(v))
        .run();
    return db().last_insert_rowid();
  }
  // (face_id, embedding_id, added_manually, is_removed) of every row, by row id.
  std::vector<std::tuple<std::int64_t, std::int64_t, int, int>> rows(const char* table = "face_images") {
    std::vector<std::tuple<std::int64_t, std::int64_t, int, int>> out;
    // A table name cannot be a bound parameter, so it is joined into the SQL; callers pass a table
    // with these same columns, such as face_videos.
    auto r = db().prepare(std::string("SELECT face_id, embedding_id, added_manually, is_removed FROM ") + table +
                          " ORDER BY id");
    while (r.step())
      out.emplace_back(r.column_int64(0), r.column_int64(1), int(r.column_int64(2)), int(r.column_int64(3)));
    return out;
  }
  // The automatic rows as (embedding, person), sorted.
  std::vector<std::pair<std::int64_t, std::int64_t>> automatic(const char* table = "face_images") {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    auto r = db().prepare(std::string("SELECT embedding_id, face_id FROM ") + table +
                          " WHERE added_manually = 0 AND is_removed = 0 ORDER BY embedding_id, face_id");
    while (r.step()) out.emplace_back(r.column_int64(0), r.column_int64(1));
    return out;
  }
  void manual(std::int64_t person, std::int64_t embedding, std::int64_t image) {
    db().execute("INSERT INTO face_images (face_id, embedding_id, image_id, added_manually) VALUES (?1, ?2, ?3, 1)",
                 person, embedding, image);
  }
  void removed(std::int64_t person, std::int64_t embedding, std::int64_t image) {
    // is_removed = 1 keeps this row out of automatic(), while rows() still returns it.
    db().execute("INSERT INTO face_images (face_id, embedding_id, image_id, is_removed) VALUES (?1, ?2, ?3, 1)", person,
                 embedding, image);
  }

  std::int64_t folder = 0;
  std::int64_t other_folder = 0;

 private:
  int counter_ = 0;
};

}  // namespace kestrova::test
