// The three local models (text encoder with its tokenizer, image encoder, face detector): their
// files under `<library>/models`, the process-wide slots that hold them once loaded, their
// downloads, and the encoders that turn texts and pictures into unit embedding vectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "base/types.h"
#include "media/imaging.h"

namespace kestrova::local_embeddings {

inline constexpr std::size_t kEmbeddingDimension = 1152;
// Token positions of the text encoder's `input_ids` and `attention_mask`.
inline constexpr std::size_t kTextSequenceLength = 32;
inline constexpr const char* kTextModelFile = "tessel_text_encoder.onnx";
inline constexpr const char* kTokenizerFile = "tokenizer.json";
inline constexpr const char* kImageModelFile = "tessel_image_encoder.onnx";
inline constexpr const char* kFaceModelFile = "yolov12m-face.onnx";

// The feature switches that decide which models may be loaded (`use_local_search`,
// `use_local_indexing`, `use_local_face_detection`), read fresh at every decision.
struct LocalModelSwitches {
  bool use_local_search = false;
  bool use_local_indexing = false;
  bool use_local_face_detection = false;
};

// Where the models live and how the switches are read. Without this call (the application), the
// models live under the library directory the setup step recorded and the switches are read
// from its settings; tests point both elsewhere.
void configure_local_models(std::filesystem::path library_dir, std::function<LocalModelSwitches()> switches);

std::filesystem::path models_dir();
bool is_local_model_available();
bool image_model_files_exist();
bool face_model_files_exist();

// Why a model whose file is present cannot be used. Kept from the load that found it (or the run
// that gave a vector of the wrong size) until a load of that model succeeds or its file is gone,
// so the settings and the folder cards can say what is wrong after the failed job is forgotten.
struct ModelProblem {
  // "unreadable": the runtime refused the file (damaged, truncated, not a model);
  // "wrong_shape": its inputs or outputs are not the ones fed and stored here.
  std::string kind;
  std::string detail;  // the runtime's or the check's own words, for the log-minded
  bool operator==(const ModelProblem&) const = default;
};

struct LocalModelStatus {
  bool text_encoder_loaded = false;
  bool tokenizer_loaded = false;
  bool model_files_exist = false;
  bool text_model_loading = false;
  bool image_encoder_loaded = false;
  bool image_model_files_exist = false;
  bool image_model_loading = false;
  bool face_detector_loaded = false;
  bool face_model_files_exist = false;
  bool face_model_loading = false;
  // Reported only while the model's files exist.
  std::optional<ModelProblem> text_model_error;
  std::optional<ModelProblem> image_model_error;
  std::optional<ModelProblem> face_model_error;
};
nlohmann::json to_json(const LocalModelStatus& status);

// Never blocks on a model lock: a slot busy with a run or a load reports loaded.
LocalModelStatus get_local_model_status();

// Load the model into its slot when its switch is on and it is not loaded yet (reload: always).
// A file the runtime refuses, or whose inputs or outputs differ from what the encoders feed and
// the vector tables store (an embedding of exactly kEmbeddingDimension values), fails with code
// ModelUnusable and is recorded as the model's problem; the slot keeps what it held.
Result<void> initialize_local_embeddings(bool reload);
Result<void> initialize_local_image_embeddings(bool reload);
Result<void> initialize_local_face_detector(bool reload);

// At start-up: marks the models whose switch is on and whose files are present (the face
// detector needs the image model too) and loads them on the thread "zelm-model-preload". Nothing
// marked: no thread. Never fails; a thread that cannot start is a warning.
void start_model_preload();

// After a settings save: drops the models whose switch is off.
void unload_disabled_local_models();

// Unit vector of a search text with the local text encoder.
Result<std::vector<float>> get_local_text_embedding(std::string_view text);

// The pixel tensor of the image encoder: [1, 3, 512, 512], planar, (b/255 − 0.5)·2. The picture
// (any channel count) is converted to RGB and stretched to the square with Catmull-Rom; a
// zero-size picture becomes black.
std::vector<float> image_encoder_tensor(const imaging::Image& picture);

// The picture as the encoder takes it: 8-bit RGB stretched to 512 × 512 with Catmull-Rom (black
// when it has no pixels). The encoder uses such a picture as it stands, so callers can prepare
// pictures ahead, on other threads, without the encoder's lock; the vector is the same.
imaging::Image image_encoder_input(const imaging::Image& picture);

// Unit vector of one picture with the local image encoder. A vector of another length than
// kEmbeddingDimension fails with code ModelUnusable: the vector tables cannot store it.
Result<std::vector<float>> get_local_embedding_for_image(const imaging::Image& picture);

// One face box, as fractions of the picture's width and height.
struct FaceBox {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const FaceBox&) const = default;
};

// Candidates from the detector's "output0" (shape [b, N, 6] or [b, 5, N]), score ≥ 0.25,
// sorted by score (stable) and suppressed at IoU > 0.45. Other shapes give no boxes.
std::vector<FaceBox> decode_face_detections(const std::vector<std::int64_t>& shape, const std::vector<float>& values);

// Faces in one picture with the local face detector.
Result<std::vector<FaceBox>> detect_faces_local(const imaging::Image& picture);

// --- downloads ---

// Where the model files are fetched from. The sources are settings of this build: environment
// variables KESTROVA_MODEL_HUB_URL (base URL of the embedding-model repository; files are
// fetched as "<base>/<file name>") and KESTROVA_FACE_MODEL_URL (the face model's full URL).
// A download whose setting is blank fails at once, naming the setting; nothing is requested.
struct ModelSources {
  std::string hub_base_url;
  std::string face_model_url;
};
ModelSources model_sources();

// The three download commands' bodies: fetch the files, then reload the model.
Result<void> download_local_model(EventSink& events);
Result<void> download_local_image_model(EventSink& events);
Result<void> download_local_face_model(EventSink& events);

// The body ended before (or after) the length the server announced, or was empty.
class IncompleteDownloadError : public std::runtime_error {
 public:
  IncompleteDownloadError() : std::runtime_error("Model download was incomplete") {}
};

// Streams a body into `destination` through a fresh "<stem>.<uuid>.part" file, with one
// "download-progress" event per read; the destination is only touched by the final rename.
// `read` fills the buffer and returns the bytes read (0 at the end) or throws on a read error.
// Throws IncompleteDownloadError for a body shorter or longer than a known length and for an
// empty body, std::system_error for file failures, and whatever `read` throws.
std::uint64_t write_model_download(const std::function<std::size_t(char* buffer, std::size_t size)>& read,
                                   const std::filesystem::path& destination, std::uint64_t total,
                                   EventSink& events);

}  // namespace kestrova::local_embeddings

namespace kestrova {
class CommandBodies;
namespace local_embeddings {
// download_local_model, download_local_image_model, download_local_face_model,
// get_local_model_status, is_local_model_available.
void register_local_model_commands(CommandBodies& bodies);
}  // namespace local_embeddings
}  // namespace kestrova
