// The JSON forms of the shared records, byte for byte, and the strict readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/records.h"

namespace kestrova {
namespace {

// The path carries double quotes so that the golden texts show JSON escaping. is_indexed,
// face_processed and distance are not set here, and the golden text expects them as false, false
// and null, so a changed default in ImageRecord shows up as a failed comparison.
ImageRecord sample_image() {
  ImageRecord r;
  r.id = 7;
  r.path = "/photos/a \"quoted\".jpg";
  r.hash = "abc";
  r.folder_id = 2;
  r.is_optimized = true;
  r.thumbnail_path = "/lib/thumbnails/7.jpg";
  r.created_at = 1700000000;
  r.modified_at = 1700000100;
  return r;
}

VideoRecord sample_video() {
  VideoRecord r;
  r.id = 3;
  r.path = "/v.mp4";
  r.hash = std::string("h");  // GCC 12 at -O3 takes a one-letter literal's assignment for an overlapping copy
  r.folder_id = 2;
  r.is_indexed = true;
  r.thumbnail_path = "/lib/thumbnails/video_3.jpg";
  r.created_at = 10;
  r.modified_at = 20;
  r.duration = 7;
  return r;
}

// Each row compares the whole output text, so key order, spacing and the spelling of numbers count
// as much as the values. Adding, renaming or moving a field of a record means changing its golden
// text, and also that of the collection, which nests an image and a video.
TEST(Records, GoldenJsonText) {
  ImageRecord searched = sample_image();
  // 0.1f is not exactly 0.1: widened to double it would print as 0.10000000149011612. The golden
  // text wants 0.1, the shortest decimal that reads back as the same float.
  searched.distance = 0.1f;
  ImageRecord nan_distance = sample_image();
  // JSON has no NaN, so the text must fall back to null and look just like an image whose distance
  // was never set.
  nan_distance.distance = std::numeric_limits<float>::quiet_NaN();
  // The values are matched to members by position. 1, 2 and 3 differ so that two swapped counts
  // show in the output, and the absent name must print as null rather than be left out.
  FolderRecord folder{4, "/p", std::nullopt, "ready", 1, 2, 3, 3600, false, 1920, true, false};
  GroupRecord empty_group{5, "g", 2, 0, {}, std::nullopt, std::nullopt};
  // The keyword's second number repeats the group's id 5, since each keyword prints its own
  // group_id. 1e-7f pins the exponent form, which must read 1e-07 with two digits.
  GroupRecord group{5, "g", 2, 3, {{9, 5, "sea", {0.1f, -2.5f, 1e-7f}}}, 100, 200};
  CollectionRecord collection{1, "c", 2, {sample_image()}, {sample_video()}};
  FaceRecord face{8, "Ann", 2, 4};

  const struct {
    const char* what;
    std::string actual;
    const char* golden;
  } cases[] = {
      {"image outside a search",
       to_json_text(sample_image()),
       R"({"id":7,"path":"/photos/a \"quoted\".jpg","hash":"abc","folder_id":2,"is_optimized":true,"is_indexed":false,)"
       R"("face_processed":false,"distance":null,"thumbnail_path":"/lib/thumbnails/7.jpg","created_at":1700000000,)"
       R"("modified_at":1700000100})"},
      {"image with a float distance in shortest form", to_json_text(searched),
       R"({"id":7,"path":"/photos/a \"quoted\".jpg","hash":"abc","folder_id":2,"is_optimized":true,"is_indexed":false,)"
       R"("face_processed":false,"distance":0.1,"thumbnail_path":"/lib/thumbnails/7.jpg","created_at":1700000000,)"
       R"("modified_at":1700000100})"},
      {"NaN distance is null", to_json_text(nan_distance),
       R"({"id":7,"path":"/photos/a \"quoted\".jpg","hash":"abc","folder_id":2,"is_optimized":true,"is_indexed":false,)"
       R"("face_processed":false,"distance":null,"thumbnail_path":"/lib/thumbnails/7.jpg","created_at":1700000000,)"
       R"("modified_at":1700000100})"},
      {"video", to_json_text(sample_video()),
       R"({"id":3,"path":"/v.mp4","hash":"h","folder_id":2,"is_indexed":true,)"
       R"("thumbnail_path":"/lib/thumbnails/video_3.jpg","created_at":10,"modified_at":20,"duration":7,"face_processed":false})"},
      {"video listing entry outside a search", to_json_text(VideoListItem{sample_video(), std::nullopt}),
       R"({"id":3,"path":"/v.mp4","hash":"h","folder_id":2,"is_indexed":true,)"
       R"("thumbnail_path":"/lib/thumbnails/video_3.jpg","created_at":10,"modified_at":20,"duration":7,"face_processed":false,)"
       R"("match_timestamp_ms":null})"},
      {"video listing entry of a search", to_json_text(VideoListItem{sample_video(), 5000}),
       R"({"id":3,"path":"/v.mp4","hash":"h","folder_id":2,"is_indexed":true,)"
       R"("thumbnail_path":"/lib/thumbnails/video_3.jpg","created_at":10,"modified_at":20,"duration":7,"face_processed":false,)"
       R"("match_timestamp_ms":5000})"},
      {"folder without a name", to_json_text(folder),
       R"({"id":4,"path":"/p","name":null,"indexing_status":"ready","images_count":1,"videos_count":2,"indexed_count":3,)"
       R"("check_interval":3600,"to_optimize":false,"max_side_size":1920,"detect_faces":true,"non_repeating_groups":false})"},
      {"group without keywords or range", to_json_text(empty_group),
       R"({"id":5,"name":"g","folder_id":2,"image_count":0,"keywords":[],"start_timestamp":null,"end_timestamp":null})"},
      {"group with a keyword", to_json_text(group),
       R"({"id":5,"name":"g","folder_id":2,"image_count":3,"keywords":[{"id":9,"group_id":5,"keyword":"sea",)"
       R"("vector":[0.1,-2.5,1e-07]}],"start_timestamp":100,"end_timestamp":200})"},
      {"collection", to_json_text(collection),
       R"({"id":1,"name":"c","folder_id":2,"images":[{"id":7,"path":"/photos/a \"quoted\".jpg","hash":"abc",)"
       R"("folder_id":2,"is_optimized":true,"is_indexed":false,"face_processed":false,"distance":null,)"
       R"("thumbnail_path":"/lib/thumbnails/7.jpg","created_at":1700000000,"modified_at":1700000100}],)"
       R"("videos":[{"id":3,"path":"/v.mp4","hash":"h","folder_id":2,"is_indexed":true,)"
       R"("thumbnail_path":"/lib/thumbnails/video_3.jpg","created_at":10,"modified_at":20,"duration":7,"face_processed":false}]})"},
      {"face", to_json_text(face), R"({"id":8,"name":"Ann","folder_id":2,"num_images":4})"},
      {"list of faces", to_json_text(std::vector<FaceRecord>{face, face}),
       R"([{"id":8,"name":"Ann","folder_id":2,"num_images":4},{"id":8,"name":"Ann","folder_id":2,"num_images":4}])"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
  // which record broke.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.golden) << c.what;
}

// The image and the video are compared as text, so their JSON values must keep the same key order
// as the direct writer. The group is parsed on both sides first, which leaves order and number
// spelling out but still compares the numbers as doubles: 0.1 against 0.10000000149011612 would
// fail.
TEST(Records, JsonValueKeepsOrderAndFloatForm) {
  ImageRecord searched = sample_image();
  searched.distance = 0.1f;
  EXPECT_EQ(to_json_value(searched).dump(), to_json_text(searched));
  EXPECT_EQ(to_json_value(sample_video()).dump(), to_json_text(sample_video()));
  // 3.4e38f lies just below the largest float, about 3.4028e38, so it is still finite and must
  // come through as a number, not as null.
  GroupRecord group{5, "g", 2, 3, {{9, 5, "sea", {0.1f, -2.5f, 3.4e38f}}}, 100, std::nullopt};
  EXPECT_EQ(nlohmann::json::parse(to_json_value(group).dump()), nlohmann::json::parse(to_json_text(group)));
}

TEST(Records, FaceInfoReaderSkipsUnknownKeysAndRefusesBadInput) {
  // The keys come with frame_ms first, so the object form is read by name and not by place. Whole
  // numbers such as 0 and 1 stand in float fields and in the embedding, and must be taken as
  // floats.
  const auto info = face_info_from_json(parse_json_strict(
      R"({"frame_ms":-1,"id":4,"face_id":-1,"image_id":12,"x_start":0.25,"y_start":0,"x_end":1,"y_end":0.5,)"
      R"("embedding":[0.5,1],"extra":{"a":1}})"));
  EXPECT_EQ(info.id, 4);
  EXPECT_EQ(info.frame_ms, -1);
  EXPECT_EQ(info.image_id, 12);
  EXPECT_EQ(info.x_start, 0.25f);
  EXPECT_EQ(info.embedding, (std::vector<float>{0.5f, 1.0f}));
  // The array form goes by position: the value at index 2 is face_id, and the empty list at the
  // end is the embedding.
  EXPECT_EQ(face_info_from_json(parse_json_strict(R"([0,1,2,3,0.5,0.5,1,1,[]])")).face_id, 2);

  // The object rows each break one thing. 9223372036854775808 is 2 to the power 63, one more than
  // an i64 can hold, and 1e39 is beyond the largest float. An ordinary nlohmann parse keeps one of
  // two equal keys without complaint, so the duplicate row holds the strict reader to noticing it.
  const struct {
    const char* input;
    const char* message;
  } refused[] = {
      {R"({"frame_ms":0,"id":1,"id":2,"face_id":0,"image_id":0,"x_start":0,"y_start":0,"x_end":0,"y_end":0,"embedding":[]})",
       "duplicate field `id`"},
      {R"({"frame_ms":0,"face_id":0,"image_id":0,"x_start":0,"y_start":0,"x_end":0,"y_end":0,"embedding":[]})",
       "missing field `id`"},
      {R"({"frame_ms":0,"id":9223372036854775808,"face_id":0,"image_id":0,"x_start":0,"y_start":0,"x_end":0,"y_end":0,"embedding":[]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"frame_ms":0,"id":1.5,"face_id":0,"image_id":0,"x_start":0,"y_start":0,"x_end":0,"y_end":0,"embedding":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"frame_ms":0,"id":1,"face_id":0,"image_id":0,"x_start":1e39,"y_start":0,"x_end":0,"y_end":0,"embedding":[]})",
       "invalid value: floating point `1e+39`, expected f32"},
      {R"({"frame_ms":0,"id":1,"face_id":0,"image_id":0,"x_start":null,"y_start":0,"x_end":0,"y_end":0,"embedding":[]})",
       "invalid type: null, expected f32"},
      {R"("face")", "invalid type: string \"face\", expected struct FaceInfo"},
  };
  for (const auto& c : refused) {
    // Either call may refuse the input, the parser or the record reader, and both must report it
    // as RecordDecodeError. An exception of another type passes this handler and ends the test.
    try {
      face_info_from_json(parse_json_strict(c.input));
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const RecordDecodeError& e) {
      // Making a std::string of what() compares the characters; two plain C strings would be
      // compared by address.
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
}

TEST(Records, InferenceBackendNamesAreExact) {
  EXPECT_EQ(inference_backend_from_json("directml"), InferenceBackend::DirectMl);
  // The number itself is pinned, so a new enumerator put before DirectMl fails here. It agrees
  // with the place of directml in the list of the message below, counted from zero: auto 0, cpu 1,
  // coreml 2, cuda 3, directml 4.
  EXPECT_EQ(static_cast<int>(inference_backend_from_json("directml")), 4);
  EXPECT_EQ(inference_backend_name(InferenceBackend::CoreMl), "coreml");
  try {
    inference_backend_from_json("DirectML");
    ADD_FAILURE() << "accepted DirectML";
  } catch (const RecordDecodeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown variant `DirectML`, expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`");
  }
  // The nested braces build the object {"cpu":null}, not a string. A valid name used as a key must
  // still be refused; only the exception type is checked here.
  EXPECT_THROW(inference_backend_from_json(nlohmann::json{{"cpu", nullptr}}), RecordDecodeError);
}

}  // namespace
}  // namespace kestrova
