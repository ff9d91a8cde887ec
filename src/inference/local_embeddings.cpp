/*
 * Loads three ONNX models (text, image and face) into process-wide slots, runs inference on them
 * and downloads their files. A load reads the switches, checks the file's inputs and outputs, and
 * only then swaps the model into its slot; the encoders do not load anything themselves and return
 * an error while their slot is empty. Each model has an initialisation lock that serialises loads
 * and a slot lock held during inference, taken in that order. Downloads stream into a temporary
 * file, rename it over the old one and then force a reload. Problems with a model file are kept
 * apart from the slots, so the status can show them without waiting for a run.
 */
#include "inference/local_embeddings.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include <zelm-analysis/src/lib.h>

#include "base/command_registry.h"
#include "base/descriptors.h"
#include "base/file_io.h"
#include "base/library_dir.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "inference/local_inference.h"
#include "inference/tokenizer.h"
#include "library/app_settings.h"

namespace kestrova::local_embeddings {
namespace {

using local_inference::LoadedModel;
namespace fs = std::filesystem;

constexpr const char* kPoisonedCause = "poisoned lock: another task failed inside";
// Read size of write_model_download, 64 KiB; transfers made through libcurl arrive in chunks that
// libcurl chooses.
constexpr std::size_t kDownloadBuffer = 65'536;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("local_embeddings");
  return logger;
}

// A process-wide slot: a lock over an optional value. A failure that leaves the slot's model
// without a session (or one we cannot classify) marks the slot poisoned until the next load.
template <typename T>
struct Slot {
  // Held for a whole inference, so runs on one model happen one at a time and a failed try_lock
  // means the slot is in use.
  std::mutex mutex;
  // Guarded by the mutex. initialize_model treats a poisoned slot as not loaded, so even a call
  // without `reload` builds a new model and clears the mark when storing it.
  bool poisoned = false;
  std::optional<T> value;
};

// Runs one inference under the slot's lock. An ordinary failure of a run (the runtime refusing
// an input, a missing output, an allocation) is that call's error: the session is intact and the
// next call, such as the next face of the same batch, may succeed. Only a failure that leaves no
// session behind poisons the slot.
template <typename F>
auto with_locked(Slot<LoadedModel>& slot, std::unique_lock<std::mutex>& lock, F&& f) {
  try {
    return f(slot.value);
  } catch (const std::exception&) {
    // Decided by what is left in the slot, not by the kind of error: with a session still there,
    // the next call may go ahead. The slot may be written only while its mutex is held, hence the
    // owns_lock test.
    if (lock.owns_lock() && !(slot.value && slot.value->session)) slot.poisoned = true;
    throw;
  } catch (...) {
    // An exception of unknown type says nothing about the session's state, so the slot is given
    // up. The callers catch std::exception only, so this one travels on through them.
    if (lock.owns_lock()) slot.poisoned = true;
    throw;
  }
}

// Held for a whole load, file reading and session building included. It is separate from the
// slot's mutex so that encoders can go on using the old model meanwhile. Once `poisoned` is set,
// initialize_model returns an error before doing any work.
struct InitLock {
  std::mutex mutex;
  bool poisoned = false;
};

// Set together by configure_local_models and read under the mutex. An empty library_dir falls back
// to the application's data directory, and an empty `switches` falls back to the stored settings.
struct Environment {
  std::mutex mutex;
  std::optional<fs::path> library_dir;
  std::function<LocalModelSwitches()> switches;
};

// Built on the first call, so code that runs during static initialisation still finds it
// constructed.
Environment& environment() {
  static Environment env;
  return env;
}

LocalModelSwitches read_switches() {
  std::function<LocalModelSwitches()> reader;
  {
    // The reader is copied out and called after the lock is released. A reader that calls
    // models_dir() would otherwise lock this non-recursive mutex twice on one thread.
    std::lock_guard lock(environment().mutex);
    reader = environment().switches;
  }
  if (!reader) {
    // The settings of the library the setup step recorded, read fresh at every decision.
    const fs::path dir = library_dir::app_data_dir();
    return {is_local_search_enabled(dir), is_local_indexing_enabled(dir),
            is_local_face_detection_enabled(dir)};
  }
  try {
    return reader();
  } catch (const std::exception&) {
    return {};  // an unreadable setting counts as off, as the flags read everywhere
  }
}

// Lock order: a model's init mutex first, then a slot mutex. No path here holds two slot mutexes
// at once, and none takes an init mutex while holding a slot; keep both rules to avoid a deadlock.
Slot<LoadedModel> g_text_slot, g_image_slot, g_face_slot;
Slot<tokenizer::Tokenizer> g_tokenizer_slot;
InitLock g_text_init, g_image_init, g_face_init;
// Atomic because get_local_model_status reads them without any lock while a load runs on another
// thread.
std::atomic<bool> g_text_loading{false}, g_image_loading{false}, g_face_loading{false};

// The values 0 to 2 index g_problems, so a further model needs a larger array there as well as a
// case in each switch below.
enum class Model { Text, Image, Face };

// `loading_line` and `missing_log` are format strings with one placeholder for the model path,
// formatted at run time. A mistake in the placeholder is therefore not caught by the compiler but
// throws when the line is used.
struct ModelTexts {
  const char* operation;
  const char* file;
  const char* name;  // in the unload line
  const char* loading_line;
  const char* finished_line;
  const char* lock_log;
  const char* lock_display;
  const char* missing_log;
  const char* missing_display;
  const char* missing_hint;
  const char* missing_cause;
  const char* load_log;
  const char* load_display;
  const char* shape_log;
};

// One text for the three models: the settings and the folder cards name the file itself.
constexpr const char* kShapeDisplay = "The model file is not the model this app needs";
constexpr const char* kShapeHint =
    "Download the model again from App Settings or replace the file in the models folder of the library";

const ModelTexts& texts(Model model) {
  static const ModelTexts text = {
      "initialize_local_embeddings", kTextModelFile, "text",
      "Loading ONNX text model from {}", "Local text model initialization finished",
      "Failed to acquire text model initialization lock", "Local search is temporarily unavailable",
      "ONNX model not found at {}", "Local search model not downloaded",
      "Download the model from settings to enable local search", "Model file not found",
      "Failed to load ONNX text model", "Could not load local search model",
      "ONNX text model has the wrong inputs or outputs"};
  static const ModelTexts image = {
      "initialize_local_image_embeddings", kImageModelFile, "image",
      "Loading image ONNX model from {}", "Local image model initialization finished",
      "Failed to acquire image model initialization lock", "Local indexing is temporarily unavailable",
      "ONNX image model not found at {}", "Local indexing model not downloaded",
      "Download the image model from settings to enable local indexing", "Image model file not found",
      "Failed to load ONNX image model", "Could not load local image model",
      "ONNX image model has the wrong inputs or outputs"};
  static const ModelTexts face = {
      "initialize_local_face_detector", kFaceModelFile, "face",
      "Loading face detection ONNX model from {}", "Local face model initialization finished",
      "Failed to acquire face model initialization lock", "Local face detection is temporarily unavailable",
      "ONNX face model not found at {}", "Local face detection model not downloaded",
      "Download the face model from settings to enable local face detection", "Face model file not found",
      "Failed to load ONNX face model", "Could not load local face detection model",
      "ONNX face model has the wrong inputs or outputs"};
  switch (model) {
    case Model::Text: return text;
    case Model::Image: return image;
    case Model::Face: return face;
  }
  // Reached only by a value outside the enum, since the switch covers all three models. The
  // sibling functions below end the same way.
  return text;
}

Slot<LoadedModel>& slot_of(Model model) {
  switch (model) {
    case Model::Text: return g_text_slot;
    case Model::Image: return g_image_slot;
    case Model::Face: return g_face_slot;
  }
  return g_text_slot;
}
InitLock& init_of(Model model) {
  switch (model) {
    case Model::Text: return g_text_init;
    case Model::Image: return g_image_init;
    case Model::Face: return g_face_init;
  }
  return g_text_init;
}
std::atomic<bool>& loading_of(Model model) {
  switch (model) {
    case Model::Text: return g_text_loading;
    case Model::Image: return g_image_loading;
    case Model::Face: return g_face_loading;
  }
  return g_text_loading;
}

// The problems of the three models, by Model's order; behind their own lock because the status
// reads them without touching a slot.
std::mutex g_problem_mutex;
std::array<std::optional<ModelProblem>, 3> g_problems;

// nullopt clears the entry. problem_of returns a copy, so nobody holds a reference into the array
// after the lock is released.
void set_problem(Model model, std::optional<ModelProblem> problem) {
  std::lock_guard lock(g_problem_mutex);
  g_problems[static_cast<std::size_t>(model)] = std::move(problem);
}

std::optional<ModelProblem> problem_of(Model model) {
  std::lock_guard lock(g_problem_mutex);
  return g_problems[static_cast<std::size_t>(model)];
}

bool switched_on(Model model, const LocalModelSwitches& s) {
  switch (model) {
    case Model::Text: return s.use_local_search;
    // Detected faces get their vectors from the image encoder, so it serves two features. With
    // local indexing off and face detection on, the image model must stay loaded.
    case Model::Image: return s.use_local_indexing || s.use_local_face_detection;
    case Model::Face: return s.use_local_face_detection;
  }
  return false;
}

bool file_exists(const fs::path& path) {
  // "Exists" means the file system can report metadata for the path; any error counts as missing.
  std::error_code ec;
  // Follows symbolic links, so a link whose target is gone counts as missing. The kind of file is
  // not looked at: a directory of that name would count as existing.
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Loaded means: the slot holds something, or someone is using it right now.
bool slot_reports_loaded(auto& slot) {
  // Does not wait: a status request would otherwise hang until a running inference ends. The lock
  // may also be held for a moment by a load or an unload, so the answer is a snapshot.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  if (slot.poisoned) return false;
  return slot.value.has_value();
}

// Sets the loading flag for the rest of the initialiser and clears it on every way out.
struct LoadingFlag {
  std::atomic<bool>& flag;
  explicit LoadingFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~LoadingFlag() { flag = false; }
};

// Declared ahead because interface_problem needs both for its run on blank inputs.
std::vector<std::pair<std::string, Ort::Value>> run_all_outputs(Ort::Session& session,
                                                                std::span<const char* const> input_names,
                                                                std::span<Ort::Value> inputs);
std::vector<float> take_float_output(std::vector<std::pair<std::string, Ort::Value>>& outputs, std::string_view name,
                                     const char* missing, std::vector<std::int64_t>* shape);

// One tensor a model must take or give: its name, element type and shape (-1: any size).
struct TensorSpec {
  const char* name;
  ONNXTensorElementDataType type;
  // The input shapes below hold positive sizes only, and the blank run relies on that when it
  // multiplies them into a buffer size. Output shapes stay empty and are not compared.
  std::vector<std::int64_t> shape;
};

struct ModelInterface {
  std::vector<TensorSpec> inputs;
  TensorSpec output;
  bool embedding;  // the output is a vector the tables store: exactly kEmbeddingDimension values
};

// These names, types and shapes must agree with the tensors the encoders and the detector build
// further down. Change one side alone and either a working file is refused here or an unfit one
// fails at every run.
const ModelInterface& interface_of(Model model) {
  static const ModelInterface text{{{"input_ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1, kTextSequenceLength}},
                                    {"attention_mask", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1, kTextSequenceLength}}},
                                   {"embeddings", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {}},
                                   true};
  static const ModelInterface image{{{"pixel_values", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 3, 512, 512}}},
                                    {"embeddings", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {}},
                                    true};
  // Not an embedding: its output holds boxes and scores, so no vector length is checked at load.
  // decode_face_detections looks at the output's shape after each run.
  static const ModelInterface face{{{"images", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 3, 640, 640}}},
                                   {"output0", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {}},
                                   false};
  switch (model) {
    case Model::Text: return text;
    case Model::Image: return image;
    case Model::Face: return face;
  }
  return text;
}

std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// A model that loads may still be one the encoders cannot feed (a run of it fails for every
// picture) or whose vectors the tables refuse (every insert fails): either way nothing would be
// indexed while every job completed. Checked once here, with a run on blank inputs when the
// output's size is only known after one.
std::optional<std::string> interface_problem(Model model, Ort::Session& session) {
  const ModelInterface& wanted = interface_of(model);
  Ort::AllocatorWithDefaultOptions allocator;
  std::map<std::string, Ort::TypeInfo> inputs;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    // The key is a std::string copy; the name returned by the runtime is freed at the end of this
    // statement.
    inputs.emplace(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i));
  }
  for (const TensorSpec& fed : wanted.inputs) {
    auto it = inputs.find(fed.name);
    if (it == inputs.end()) return fmt::format("it has no input named \"{}\"", fed.name);
    if (it->second.GetONNXType() != ONNX_TYPE_TENSOR) return fmt::format("its input \"{}\" is not a tensor", fed.name);
    const auto info = it->second.GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> shape = info.GetShape();
    bool fits = info.GetElementType() == fed.type && shape.size() == fed.shape.size();
    // A size of zero or below in the model means it is open, so any fed size fits. A model
    // declaring [-1, 3, 512, 512] accepts the fed [1, 3, 512, 512], while [1, 3, 224, 224] fails
    // at d = 2, where 224 meets 512.
    for (std::size_t d = 0; fits && d < shape.size(); ++d) fits = shape[d] <= 0 || shape[d] == fed.shape[d];
    if (!fits) {
      return fmt::format("its input \"{}\" has shape {} where {} is fed", fed.name, shape_text(shape),
                         shape_text(fed.shape));
    }
    // Matched inputs are taken out, so whatever remains after the loop is an input the encoders do
    // not supply, and the runtime would refuse every run without it.
    inputs.erase(it);
  }
  if (!inputs.empty()) return fmt::format("it needs an input \"{}\" that is never fed", inputs.begin()->first);

  std::optional<std::int64_t> output_size;
  bool found = false;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    if (session.GetOutputNameAllocated(i, allocator).get() != std::string_view(wanted.output.name)) continue;
    found = true;
    const Ort::TypeInfo type = session.GetOutputTypeInfo(i);
    if (type.GetONNXType() != ONNX_TYPE_TENSOR ||
        type.GetTensorTypeAndShapeInfo().GetElementType() != wanted.output.type) {
      return fmt::format("its output \"{}\" is not a tensor of 32-bit floats", wanted.output.name);
    }
    std::int64_t count = 1;
    // Multiplies the sizes, and one open size makes the result -1 for good: [1, 8] gives 8, but
    // [-1, 8] gives -1 at the first step and stays there because `count > 0` no longer holds. An
    // open size leaves output_size empty and leads to the blank run.
    for (std::int64_t d : type.GetTensorTypeAndShapeInfo().GetShape()) count = d > 0 && count > 0 ? count * d : -1;
    if (count > 0) output_size = count;
    break;
  }
  if (!found) return fmt::format("it has no output named \"{}\"", wanted.output.name);
  if (!wanted.embedding) return std::nullopt;
  if (!output_size) {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensors borrow these buffers instead of copying them. They are declared outside the loop
    // because they must live until the run is over.
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<std::int64_t>> ints;
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    floats.reserve(wanted.inputs.size());
    ints.reserve(wanted.inputs.size());
    for (const TensorSpec& fed : wanted.inputs) {
      // The number of elements is the product of the sizes: the image input 1 × 3 × 512 × 512
      // needs 786,432 floats.
      std::size_t count = 1;
      for (std::int64_t d : fed.shape) count *= static_cast<std::size_t>(d);
      names.push_back(fed.name);
      if (fed.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        auto& data = floats.emplace_back(count, 0.0f);
        values.push_back(Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), fed.shape.data(),
                                                         fed.shape.size()));
      } else {
        auto& data = ints.emplace_back(count, 0);
        values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, data.data(), data.size(), fed.shape.data(),
                                                                fed.shape.size()));
      }
    }
    // May throw when the model rejects the blank inputs; initialize_model catches that and reports
    // it as a mismatch.
    auto outputs = run_all_outputs(session, names, values);
    output_size = static_cast<std::int64_t>(take_float_output(outputs, wanted.output.name, "Missing embeddings output",
                                                              nullptr).size());
  }
  if (*output_size != static_cast<std::int64_t>(kEmbeddingDimension)) {
    return fmt::format("its output \"{}\" gives {} values where {} are stored", wanted.output.name, *output_size,
                       kEmbeddingDimension);
  }
  return std::nullopt;
}

// Changes only the code and keeps the texts. Used when the file itself is at fault: it does not
// load, its inputs or outputs do not fit, or its vectors have the wrong length.
AppError unusable(AppError error) {
  error.code = AppErrorCode::ModelUnusable;
  return error;
}

// Success does not mean that a model is loaded: with the switch off, the call returns without
// error and leaves the slot alone. `reload` skips the check for a loaded model, which a download
// needs to replace the old one with the new file.
Result<void> initialize_model(Model model, bool reload) {
  const ModelTexts& t = texts(model);
  InitLock& init = init_of(model);
  // A second caller waits here for the running load. Without `reload` it then finds the filled
  // slot and returns, so the file is not loaded twice.
  std::unique_lock init_lock(init.mutex);
  if (init.poisoned) {
    return app_error_from_poisoned_lock(kPoisonedCause, t.operation, {}, t.lock_log, t.lock_display,
                                        "Try again in a moment");
  }
  try {
    if (!switched_on(model, read_switches())) {
      // start_model_preload may have raised the flag before this call, and LoadingFlag, which
      // would lower it, is only created further down. Without this line the status would go on
      // showing a load.
      loading_of(model) = false;
      return {};
    }
    Slot<LoadedModel>& slot = slot_of(model);
    if (!reload) {
      bool loaded = false;
      {
        std::unique_lock lock(slot.mutex);
        loaded = !slot.poisoned && slot.value.has_value();
      }
      // A text model is of no use without its tokenizer, so the pair counts as loaded only when
      // both slots are filled. If one is missing, both are loaded again.
      if (loaded && model == Model::Text) {
        std::unique_lock lock(g_tokenizer_slot.mutex);
        loaded = !g_tokenizer_slot.poisoned && g_tokenizer_slot.value.has_value();
      }
      if (loaded) {
        loading_of(model) = false;
        return {};
      }
    }
    LoadingFlag loading(loading_of(model));
    const fs::path model_path = models_dir() / t.file;
    if (!file_exists(model_path)) {
      // With the file gone, a problem recorded about it no longer applies.
      set_problem(model, std::nullopt);
      return app_error_from_str(t.missing_cause, t.operation, {}, fmt::format(fmt::runtime(t.missing_log), model_path.string()),
                                t.missing_display, t.missing_hint);
    }
    const fs::path tokenizer_path = models_dir() / kTokenizerFile;
    if (model == Model::Text && !file_exists(tokenizer_path)) {
      return app_error_from_str("Tokenizer file not found", t.operation, {},
                                fmt::format("Tokenizer not found at {}", tokenizer_path.string()),
                                "Local search tokenizer not downloaded",
                                "Download the model from settings to enable local search");
    }
    log()->info(fmt::runtime(t.loading_line), model_path.string());
    // Built outside the slot, without its lock. A model already in the slot keeps serving during
    // the load and stays there if the new one fails.
    std::optional<LoadedModel> loaded;
    try {
      loaded = local_inference::create_loaded_model(model_path);
    } catch (const std::exception& e) {
      set_problem(model, ModelProblem{"unreadable", e.what()});
      return unusable(app_error_from_ort(e.what(), t.operation, {}, t.load_log, t.load_display,
                                         "The model file may be corrupted, try re-downloading"));
    }
    std::optional<std::string> mismatch;
    try {
      mismatch = interface_problem(model, *loaded->session);
    } catch (const std::exception& e) {
      // A model that cannot process blank inputs of the right shape would fail on real ones too,
      // so the exception becomes a mismatch with its own text.
      mismatch = fmt::format("a run on blank inputs failed: {}", e.what());
    }
    if (mismatch) {
      set_problem(model, ModelProblem{"wrong_shape", *mismatch});
      return unusable(app_error_from_str(*mismatch, t.operation, {}, t.shape_log, kShapeDisplay, kShapeHint));
    }
    // Read before either slot is touched, so an unreadable tokenizer file leaves the old model and
    // the old tokenizer in place as a pair.
    std::optional<tokenizer::Tokenizer> tok;
    if (model == Model::Text) {
      log()->info("Loading tokenizer from {}", tokenizer_path.string());
      try {
        tok = tokenizer::Tokenizer::from_file(tokenizer_path);
      } catch (const std::exception& e) {
        return app_error_from_boxed_error(e.what(), t.operation, {}, "Failed to load tokenizer from file",
                                          "Could not load search tokenizer",
                                          "The tokenizer file may be corrupted, try re-downloading");
      }
    }
    {
      // Waits for a running inference to finish before the old model is replaced.
      std::unique_lock lock(slot.mutex);
      // A save that switched the feature off during the load wins: the new model is dropped.
      if (switched_on(model, read_switches())) {
        slot.value = std::move(loaded);
        slot.poisoned = false;
      }
    }
    if (tok) {
      std::unique_lock lock(g_tokenizer_slot.mutex);
      // The switch is read again because it may have changed since the model was stored. An unload
      // that comes in between waits for the init lock held here and clears both slots afterwards.
      if (switched_on(model, read_switches())) {
        g_tokenizer_slot.value = std::move(tok);
        g_tokenizer_slot.poisoned = false;
      }
    }
    set_problem(model, std::nullopt);
    log()->info(t.finished_line);
    return {};
  } catch (...) {
    // Reached by exceptions the inner handlers do not cover. The flag is written under the init
    // lock, which is declared outside the try block and so is still held.
    init.poisoned = true;
    throw;
  }
}

// --- download plumbing ---

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b;
  randombytes_buf(b.data(), b.size());
  // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and the
  // top two bits of byte 8 become 10. For example, 0xab turns into 0x4b and 0xff into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// A total of 0 means that the length is not known.
void emit_progress(EventSink& events, const std::string& filename, const char* status, std::uint64_t downloaded,
                   std::uint64_t total) {
  try {
    events.emit("download-progress",
                {{"filename", filename}, {"status", status}, {"downloaded", downloaded}, {"total", total}});
  } catch (...) {
    // A lost progress event must not fail the download.
  }
}

// Keeps the errno value in the exception's code, where counts_as_unreachable later looks for
// broken connections.
[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// One download's temporary file: created exclusively beside the destination, fed chunk by chunk,
// then flushed and renamed over the destination, or removed on any failure.
class PartFile {
 public:
  PartFile(const fs::path& destination, std::uint64_t total, EventSink& events)
      : destination_(destination), total_(total), events_(events) {
    // For the destination "model.onnx" the name is "model.<uuid>.part" in the same directory.
    // Staying on one file system lets the final rename replace the old file in a single step.
    part_ = destination.parent_path() / (destination.stem().string() + "." + new_uuid_v4() + ".part");
    // O_EXCL refuses a name that already exists, so two downloads cannot write into one file.
    // O_CLOEXEC closes the descriptor in programs started meanwhile.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A throwing constructor means the destructor does not run, which is fine here: no file was
    // opened, so there is nothing to remove.
    if (fd_ < 0) throw_errno("failed to create " + part_.string());
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) {
      // The error is dropped, because a destructor that runs while another exception is on its way
      // must not throw.
      std::error_code ec;
      fs::remove(part_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void append(const char* data, std::size_t size) {
    if (!file_io::write_all(fd_, data, size)) throw_errno("failed to write " + part_.string());
    written_ += size;
    emit_progress(events_, destination_.filename().string(), "downloading", written_, total_);
  }

  std::uint64_t finish() {
    // An empty file is refused, and so is a length that differs from the announced one. With total
    // 1000, 999 bytes throw; with total 0 (unknown), 999 bytes are accepted.
    if (written_ == 0 || (total_ != 0 && total_ != written_)) {
      throw IncompleteDownloadError();
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on a file with missing contents.
    if (::fsync(fd_) != 0) throw_errno("failed to flush " + part_.string());
    const int fd = fd_;
    // Cleared before close, so the destructor does not close the same number again if close
    // reports an error; by then the number may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("failed to close " + part_.string());
    if (::rename(part_.c_str(), destination_.c_str()) != 0) throw_errno("failed to rename " + part_.string());
    // Set only after the rename has worked; until then each way out lets the destructor remove the
    // temporary file.
    done_ = true;
    return written_;
  }

  std::uint64_t written() const { return written_; }

 private:
  fs::path destination_;
  fs::path part_;
  std::uint64_t total_;
  // Borrowed, so the sink must outlive the download.
  EventSink& events_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool done_ = false;
};

// Returns 0, read everywhere as "length unknown", for empty, malformed or too large text. A wrong
// header thus skips the length check in PartFile::finish and does not fail the download.
std::uint64_t parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. 18446744073709551615 still passes; with a last digit
    // of 6, the value 1844674407370955161 exceeds the limit 1844674407370955160 and the result is
    // 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Failures a user fixes by waiting for the network (the back-off's unavailability record).
AppError remote_unavailable(std::string_view operation) {
  return AppError{AppErrorCode::RemoteUnavailable, std::string(operation), "Waiting for connection",
                  "Cloud services are unavailable. Local features are still available."};
}

// An unexpected end of the body and broken connections mean the network went away, not that
// the request was wrong.
bool counts_as_unreachable(const std::exception& e) {
  if (dynamic_cast<const IncompleteDownloadError*>(&e) != nullptr) return true;
  // Both throw_errno and std::make_error_code(std::errc) use errno numbers as values, so one
  // switch covers them. A full disk (ENOSPC) is not in the list and is reported as an interrupted
  // download.
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (system == nullptr) return false;
  switch (system->code().value()) {
    case ECONNRESET: case ECONNABORTED: case ENOTCONN: case EPIPE: case ETIMEDOUT: return true;
    default: return false;
  }
}

// One per transfer, reached by both callbacks through their user pointer. `file` stays empty until
// the first bytes of an accepted body, so a refused request creates no file and leaves an existing
// model untouched.
struct TransferState {
  std::optional<PartFile> file;
  const fs::path* destination;
  EventSink* events;
  long status = 0;
  std::uint64_t total = 0;
  // Holds an exception from the body callback, which must not unwind through libcurl's C code.
  // fetch_model_file rethrows it after the transfer.
  std::exception_ptr write_error;
};

// Headers of every response (redirects included): the status line resets what an earlier
// response said, so the final response's status and Content-Length are the ones kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // Otherwise a redirect with Content-Length 154, followed by a final response without that
    // header, would leave 154 as the expected size and the finished file would be refused.
    state->total = 0;
    const auto space = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at index 8, and atol reads 200 from what follows and
    // stops at the next space.
    state->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive. The cast is needed because std::tolower is undefined for
    // negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // libcurl passes the line with its line ending; without the trim, the carriage return would
    // make the number malformed and the length unknown.
    if (name == "content-length") state->total = parse_content_length(trim(line.substr(colon + 1)));
  }
  return size * count;
}

// The body of an error response is read and thrown away; a success streams into the file.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  // Reporting all bytes as taken lets the transfer end normally, so the status code and not a
  // write error decides the message.
  if (state->status >= 400) return size * count;
  try {
    // The headers come before the body, so the total is already known when the file is created.
    if (!state->file) state->file.emplace(*state->destination, state->total, *state->events);
    state->file->append(data, size * count);
    return size * count;
  } catch (const std::exception&) {
    state->write_error = std::current_exception();
    return 0;  // aborts the transfer
  }
}

// Fetches one file into the models directory: the request row or the interrupted row on failure.
Result<void> fetch_model_file(const char* operation, const std::string& url, const std::string& filename,
                              EventSink& events) {
  log()->info("Downloading {} from {}", filename, url);
  emit_progress(events, filename, "starting", 0, 0);
  const fs::path destination = models_dir() / filename;
  // Lives on this stack frame for the whole transfer. When the function returns, its PartFile is
  // destroyed and removes the temporary file unless the rename has happened.
  TransferState state;
  state.destination = &destination;
  state.events = &events;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return app_error_from_http("curl_easy_init failed", operation, {}, fmt::format("Failed to download {}", filename),
                               "Could not download a model file", "Check your internet connection and try again");
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Runs for every socket libcurl opens, those for redirects included. The plus sign turns the
  // lambda into a plain function pointer, which the variadic curl_easy_setopt needs.
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t fd, curlsocktype) {
    descriptors::keep_from_children(fd);
    return int(CURL_SOCKOPT_OK);
  });
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are limited separately, so a server cannot send the transfer on to another scheme
  // such as file:.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which do not work reliably in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An HTTP error counts as a completed transfer for libcurl, which is why the status is checked
  // by hand below.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kestrova/" KESTROVA_VERSION);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);

  const auto request_error = [&](const std::string& cause) {
    return app_error_from_http(cause, operation, {}, fmt::format("Failed to download {}", filename),
                               "Could not download a model file", "Check your internet connection and try again");
  };
  const auto interrupted = [&](const std::exception& e) -> AppError {
    if (counts_as_unreachable(e)) return remote_unavailable(operation);
    return app_error_from_context_error(e.what(), operation, {}, "Remote request failed", "Download interrupted",
                                        "Check your connection and disk space, then try again");
  };

  // Checked first: a failed write also makes libcurl return an error, but only the stored
  // exception tells whether the disk was the cause.
  if (state.write_error) {
    try {
      std::rethrow_exception(state.write_error);
    } catch (const std::exception& e) {
      return interrupted(e);
    }
  }
  if (state.status >= 400) return request_error(fmt::format("HTTP status {} for {}", state.status, url));
  if (rc != CURLE_OK) {
    // Without a file no body byte arrived, so the request itself failed. After that point the loss
    // is passed on as a reset connection, which counts_as_unreachable turns into the "waiting for
    // connection" error.
    if (!state.file) return request_error(curl_easy_strerror(rc));
    // The body broke off after it had started.
    return interrupted(std::system_error(std::make_error_code(std::errc::connection_reset), curl_easy_strerror(rc)));
  }
  try {
    if (!state.file) state.file.emplace(destination, state.total, events);  // empty body: fails in finish
    const std::uint64_t written = state.file->finish();
    log()->info("Downloaded {} ({} bytes)", filename, written);
    emit_progress(events, filename, "completed", written, state.total);
  } catch (const std::exception& e) {
    return interrupted(e);
  }
  return {};
}

Result<void> create_models_dir(const char* operation) {
  std::error_code ec;
  // A directory that already exists is not an error, so the downloads can call this each time.
  fs::create_directories(models_dir(), ec);
  if (ec) {
    return app_error_from_io(ec.message(), operation, {}, "Failed to create models directory",
                             "Could not create directory for model files", "Check disk space and permissions");
  }
  return {};
}

// An unset variable and one with nothing but blanks both give an empty string, so require_source
// treats them alike.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : trim(value);
}

// Puts exactly one slash between the two when the base has none or one at its end: "models" and
// "models/" both give "models/a.onnx".
std::string join_url(const std::string& base, const std::string& file) {
  if (base.empty()) return file;
  return base.back() == '/' ? base + file : base + "/" + file;
}


// Runs the session asking for every output, in the session's output order.
std::vector<std::pair<std::string, Ort::Value>> run_all_outputs(Ort::Session& session,
                                                                std::span<const char* const> input_names,
                                                                std::span<Ort::Value> inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  // Taken only after `names` is complete. Growing that vector moves its strings, and the pointers
  // of short ones would then be left dangling.
  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());
  auto values = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                            name_ptrs.data(), name_ptrs.size());
  std::vector<std::pair<std::string, Ort::Value>> out;
  for (std::size_t i = 0; i < values.size(); ++i) out.emplace_back(names[i], std::move(values[i]));
  return out;
}

// The flat float values of the first output of that name, whatever its shape.
std::vector<float> take_float_output(std::vector<std::pair<std::string, Ort::Value>>& outputs, std::string_view name,
                                     const char* missing, std::vector<std::int64_t>* shape) {
  for (auto& [output_name, value] : outputs) {
    if (output_name != name) continue;
    const auto info = value.GetTensorTypeAndShapeInfo();
    // GetTensorData<float> hands out the raw memory under the requested type, so integers or half
    // floats would be read as meaningless values without this test.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      throw Ort::Exception(fmt::format("output {} is not a tensor of 32-bit floats", name), ORT_INVALID_ARGUMENT);
    }
    if (shape != nullptr) *shape = info.GetShape();
    const float* data = value.GetTensorData<float>();
    // Copies the values out, because the tensor's memory goes away with `outputs` when the
    // caller's step returns.
    return std::vector<float>(data, data + info.GetElementCount());
  }
  throw std::runtime_error(missing);
}

}  // namespace

// --- configuration and files ---

void configure_local_models(std::filesystem::path library_dir, std::function<LocalModelSwitches()> switches) {
  // Replaces directory and switches together under one lock. Models already loaded stay in their
  // slots until a reload or an unload.
  std::lock_guard lock(environment().mutex);
  environment().library_dir = std::move(library_dir);
  environment().switches = std::move(switches);
}

std::filesystem::path models_dir() {
  std::lock_guard lock(environment().mutex);
  return environment().library_dir.value_or(library_dir::app_data_dir()) / "models";
}

bool is_local_model_available() {
  // The text model needs both files; one alone counts as not available.
  return file_exists(models_dir() / kTextModelFile) && file_exists(models_dir() / kTokenizerFile);
}
bool image_model_files_exist() { return file_exists(models_dir() / kImageModelFile); }
bool face_model_files_exist() { return file_exists(models_dir() / kFaceModelFile); }

nlohmann::json to_json(const LocalModelStatus& s) {
  nlohmann::ordered_json j;
  j["text_encoder_loaded"] = s.text_encoder_loaded;
  j["tokenizer_loaded"] = s.tokenizer_loaded;
  j["model_files_exist"] = s.model_files_exist;
  j["text_model_loading"] = s.text_model_loading;
  j["image_encoder_loaded"] = s.image_encoder_loaded;
  j["image_model_files_exist"] = s.image_model_files_exist;
  j["image_model_loading"] = s.image_model_loading;
  j["face_detector_loaded"] = s.face_detector_loaded;
  j["face_model_files_exist"] = s.face_model_files_exist;
  j["face_model_loading"] = s.face_model_loading;
  // A model without a problem gives null, otherwise an object with `kind` and `detail`, so the
  // keys are present in either case.
  const auto problem = [](const std::optional<ModelProblem>& p) -> nlohmann::ordered_json {
    if (!p) return nullptr;
    return {{"kind", p->kind}, {"detail", p->detail}};
  };
  j["text_model_error"] = problem(s.text_model_error);
  j["image_model_error"] = problem(s.image_model_error);
  j["face_model_error"] = problem(s.face_model_error);
  return nlohmann::json::parse(j.dump());
}

LocalModelStatus get_local_model_status() {
  LocalModelStatus s;
  s.text_encoder_loaded = slot_reports_loaded(g_text_slot);
  s.tokenizer_loaded = slot_reports_loaded(g_tokenizer_slot);
  s.image_encoder_loaded = slot_reports_loaded(g_image_slot);
  s.face_detector_loaded = slot_reports_loaded(g_face_slot);
  s.text_model_loading = g_text_loading;
  s.image_model_loading = g_image_loading;
  s.face_model_loading = g_face_loading;
  s.model_files_exist = is_local_model_available();
  s.image_model_files_exist = image_model_files_exist();
  s.face_model_files_exist = face_model_files_exist();
  // A recorded problem is shown only while the files exist: once a file is deleted, its problem no
  // longer describes anything. For text this includes the tokenizer file.
  if (s.model_files_exist) s.text_model_error = problem_of(Model::Text);
  if (s.image_model_files_exist) s.image_model_error = problem_of(Model::Image);
  if (s.face_model_files_exist) s.face_model_error = problem_of(Model::Face);
  return s;
}

Result<void> initialize_local_embeddings(bool reload) { return initialize_model(Model::Text, reload); }
Result<void> initialize_local_image_embeddings(bool reload) { return initialize_model(Model::Image, reload); }
Result<void> initialize_local_face_detector(bool reload) { return initialize_model(Model::Face, reload); }

void start_model_preload() {
  const LocalModelSwitches on = read_switches();
  const bool text = on.use_local_search && is_local_model_available();
  const bool image = image_model_files_exist() && (on.use_local_indexing || on.use_local_face_detection);
  // Asks for the image model's file as well, since without the encoder the detected faces would
  // get no vectors.
  const bool face = on.use_local_face_detection && image_model_files_exist() && face_model_files_exist();
  if (!text && !image && !face) return;
  // Raised before the thread starts, so a status request right after this call already shows the
  // loads. The initialisers lower the flags; the models load one after another, so later ones show
  // as loading while they wait.
  if (text) g_text_loading = true;
  if (image) g_image_loading = true;
  if (face) g_face_loading = true;
  auto error = start_named_thread("zelm-model-preload", [text, image, face] {
    // Failures have logged themselves; the features retry the load when they are used.
    if (text) (void)initialize_local_embeddings(false);
    if (image) (void)initialize_local_image_embeddings(false);
    if (face) (void)initialize_local_face_detector(false);
  });
  if (error) {
    // Without the thread no initialiser runs, so nothing else would lower the flags.
    g_text_loading = g_image_loading = g_face_loading = false;
    log()->warn("Failed to start background model preloading: {}", *error);
  }
}

void unload_disabled_local_models() {
  for (Model model : {Model::Text, Model::Image, Model::Face}) {
    // A first look without locks, so a model that stays on does not make this call wait for its
    // load or its inference.
    if (switched_on(model, read_switches())) continue;
    bool unloaded = false;
    {
      // Waits for a load in progress, then for a running inference below. Without the init lock, a
      // load could fill the slot just after it was emptied.
      std::lock_guard init_lock(init_of(model).mutex);
      Slot<LoadedModel>& slot = slot_of(model);
      std::lock_guard lock(slot.mutex);
      // Read again under the locks: the switch may have come back on during the wait, and then the
      // model stays.
      if (!switched_on(model, read_switches()) && slot.value) {
        slot.value.reset();
        unloaded = true;
      }
    }
    if (unloaded) log()->info("Unloaded local {} model: local inference disabled", texts(model).name);
    if (!switched_on(model, read_switches())) {
      loading_of(model) = false;
      set_problem(model, std::nullopt);  // found again by the next load, should the switch come back
    }
  }
  // The tokenizer has its own slot, which the loop does not visit. It follows the text switch and
  // is dropped under the text model's init lock, so a load cannot store one at the same time.
  if (!read_switches().use_local_search) {
    std::lock_guard init_lock(g_text_init.mutex);
    std::lock_guard lock(g_tokenizer_slot.mutex);
    if (!read_switches().use_local_search) g_tokenizer_slot.value.reset();
  }
}

// --- text encoder ---

Result<std::vector<float>> get_local_text_embedding(std::string_view text) {
  constexpr const char* op = "get_local_text_embedding";
  const ErrorMetadata metadata = {{"text_length", std::to_string(text.size())}};
  // Zero-filled, so if the encoding has fewer entries than kTextSequenceLength, the remaining
  // positions are 0 in both arrays and the mask leaves them out.
  std::array<std::int64_t, kTextSequenceLength> ids{};
  std::array<std::int64_t, kTextSequenceLength> mask{};
  {
    // The tokenizer's lock ends with this block, before the model's lock is taken. Holding both
    // would make tokenising wait for other queries' inference.
    std::unique_lock lock(g_tokenizer_slot.mutex);
    if (g_tokenizer_slot.poisoned) {
      return app_error_from_poisoned_lock(kPoisonedCause, op, metadata, "Failed to acquire tokenizer lock",
                                          "Local search is temporarily unavailable", "Try again in a moment");
    }
    if (!g_tokenizer_slot.value) {
      return app_error_from_str("Tokenizer not initialized", op, metadata, "Tokenizer not loaded",
                                "Local search model not initialized", "Enable local search in folder settings first");
    }
    tokenizer::Encoding encoding;
    try {
      encoding = g_tokenizer_slot.value->encode(text, true, kTextSequenceLength);
    } catch (const std::exception& e) {
      return app_error_from_boxed_error(e.what(), op, metadata, "Failed to tokenize text", "Could not process search text",
                                        "Try a different search query");
    }
    // Cuts a longer encoding to the size of the arrays, so the loop cannot write past their end.
    const std::size_t n = std::min(encoding.ids.size(), kTextSequenceLength);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = static_cast<std::int64_t>(encoding.ids[i]);
      mask[i] = static_cast<std::int64_t>(encoding.attention_mask[i]);
    }
  }

  std::unique_lock lock(g_text_slot.mutex);
  if (g_text_slot.poisoned) {
    return app_error_from_poisoned_lock(kPoisonedCause, op, metadata, "Failed to acquire encoder lock",
                                        "Local search is temporarily unavailable", "Try again in a moment");
  }
  if (!g_text_slot.value) {
    return app_error_from_str("Session not initialized", op, metadata, "ONNX session not loaded",
                              "Local search model not initialized", "Enable local search in folder settings first");
  }
  std::vector<float> vector;
  try {
    vector = with_locked(g_text_slot, lock, [&](std::optional<LoadedModel>& model) {
      const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(kTextSequenceLength)};
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // Builds its tensors on each call over `ids` and `mask`, which it does not change, so it can
      // be run again on another session with the same input.
      const std::function<std::vector<float>(Ort::Session&)> step = [&](Ort::Session& session) {
        std::array<Ort::Value, 2> inputs = {
            Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size())};
        const std::array<const char*, 2> names = {"input_ids", "attention_mask"};
        auto outputs = run_all_outputs(session, names, inputs);
        return take_float_output(outputs, "embeddings", "Missing embeddings output", nullptr);
      };
      return local_inference::run_with_cpu_fallback(*model, step);
    });
  } catch (const std::exception& e) {
    return app_error_from_ort(e.what(), op, metadata, "ONNX inference failed", "Local search model inference failed",
                              "Try again or check if model files are valid");
  }
  // Checked at every run although the load has checked it: a model with a declared size was not
  // run then, and one with open sizes may give another length for other input.
  if (vector.size() != kEmbeddingDimension) {
    const std::string detail = fmt::format("its output \"embeddings\" gives {} values where {} are stored",
                                           vector.size(), kEmbeddingDimension);
    set_problem(Model::Text, ModelProblem{"wrong_shape", detail});
    return unusable(app_error_from_str(detail, op, metadata, "Unexpected embedding dimension",
                                       kShapeDisplay, kShapeHint));
  }
  // Scales the vector to length 1, so that the dot product of two such vectors is their cosine
  // similarity.
  zelm_analysis::l2_normalize(vector);
  return vector;
}

// --- image encoder ---

namespace {

// The picture as 8-bit RGB stretched to side × side with Catmull-Rom; zero-size pictures are black.
imaging::Image square_rgb(const imaging::Image& picture, std::uint32_t side) {
  // The picture is stretched without keeping its proportions: 1000 × 500 becomes 512 × 512, a
  // factor of 0.512 across and 1.024 down. Positions as fractions of width and height stay the
  // same, so the detector's boxes fit the original picture.
  if (picture.empty()) {
    imaging::Image black;
    black.width = black.height = side;
    black.channels = 3;
    black.pixels.assign(std::size_t{side} * side * 3, 0);
    return black;
  }
  if (picture.channels == 3) {  // already RGB: resample straight from the caller's pixels, no copy
    if (picture.width == side && picture.height == side) return picture;
    return imaging::resize(picture, side, side, imaging::Filter::CatmullRom);
  }
  imaging::Image rgb = imaging::to_rgb8(picture);
  if (rgb.width == side && rgb.height == side) return rgb;
  return imaging::resize(rgb, side, side, imaging::Filter::CatmullRom);
}

// Planar channel-first floats of an RGB square: every red value, then green, then blue. `map`
// runs once per byte value; the pixels only look its results up.
template <typename Map>
std::vector<float> planar_tensor(const imaging::Image& rgb, Map map) {
  std::array<float, 256> table;
  for (std::size_t b = 0; b < table.size(); ++b) table[b] = map(static_cast<std::uint8_t>(b));
  // Expects three tightly packed bytes per pixel, as square_rgb returns. For a side of 512 a plane
  // has 262,144 values, so green starts at index 262,144 and blue at 524,288. The cast to size_t
  // keeps the product from wrapping in 32 bits.
  const std::size_t plane = std::size_t{rgb.width} * rgb.height;
  std::vector<float> tensor(plane * 3);
  float* red = tensor.data();
  float* green = red + plane;
  float* blue = green + plane;
  const std::uint8_t* px = rgb.pixels.data();
  for (std::size_t i = 0; i < plane; ++i, px += 3) {
    red[i] = table[px[0]];
    green[i] = table[px[1]];
    blue[i] = table[px[2]];
  }
  return tensor;
}

// The first value is the lowest confidence a detection needs to be considered. The second is the
// overlap above which the lower-scored of two boxes is dropped.
constexpr float kFaceScoreThreshold = 0.25f;
constexpr float kFaceIouThreshold = 0.45f;

struct Candidate {
  FaceBox box;
  float score;
};

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

float box_area(const FaceBox& b) { return (b.y2 - b.y1) * (b.x2 - b.x1); }

}  // namespace

std::vector<float> image_encoder_tensor(const imaging::Image& picture) {
  // Written as divide, add −0.5, double: the order the model was trained with.
  return planar_tensor(square_rgb(picture, 512), [](std::uint8_t b) {
    // Maps 0 to -1, 255 to 1 and 128 to about 0.004.
    float v = static_cast<float>(b) / 255.0f;
    v = v + -0.5f;
    return v * 2.0f;
  });
}

imaging::Image image_encoder_input(const imaging::Image& picture) { return square_rgb(picture, 512); }

Result<std::vector<float>> get_local_embedding_for_image(const imaging::Image& picture) {
  constexpr const char* op = "get_local_embedding_for_image";
  std::unique_lock lock(g_image_slot.mutex);
  if (g_image_slot.poisoned) {
    return app_error_from_poisoned_lock(kPoisonedCause, op, {}, "Failed to acquire image encoder lock",
                                        "Local indexing is temporarily unavailable", "Try again in a moment");
  }
  // Tested before the picture is resized, so a call without a model does not pay for the
  // preparation.
  if (!g_image_slot.value) {
    return app_error_from_str("Image encoder session not initialized", op, {}, "ONNX image session not loaded",
                              "Local indexing model not initialized", "Download the image model from settings first");
  }
  std::vector<float> tensor = image_encoder_tensor(picture);
  std::vector<float> vector;
  try {
    vector = with_locked(g_image_slot, lock, [&](std::optional<LoadedModel>& model) {
      // Must multiply to the tensor's length, 3 × 512 × 512 = 786,432, or the runtime refuses to
      // create the tensor.
      const std::array<std::int64_t, 4> shape = {1, 3, 512, 512};
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      const std::function<std::vector<float>(Ort::Session&)> step = [&](Ort::Session& session) {
        std::array<Ort::Value, 1> inputs = {
            Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(), shape.data(), shape.size())};
        const std::array<const char*, 1> names = {"pixel_values"};
        auto outputs = run_all_outputs(session, names, inputs);
        return take_float_output(outputs, "embeddings", "Missing embeddings output", nullptr);
      };
      return local_inference::run_with_cpu_fallback(*model, step);
    });
  } catch (const std::exception& e) {
    return app_error_from_ort(e.what(), op, {}, "ONNX image inference failed", "Local image model inference failed",
                              "Try again or check if model files are valid");
  }
  if (vector.size() != kEmbeddingDimension) {
    // The tables store exactly this many values; a shorter or longer vector would fail every
    // insert while its job completed.
    const std::string detail = fmt::format("its output \"embeddings\" gives {} values where {} are stored",
                                           vector.size(), kEmbeddingDimension);
    set_problem(Model::Image, ModelProblem{"wrong_shape", detail});
    return unusable(app_error_from_str(detail, op, {}, "Unexpected image embedding dimension",
                                       kShapeDisplay, kShapeHint));
  }
  zelm_analysis::l2_normalize(vector);
  return vector;
}

// --- face detector ---

std::vector<FaceBox> decode_face_detections(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
  // Accepts two output layouts: [1, n, 6] with one row per detection holding corners and score,
  // and [1, 5, n] with one column per detection holding centre, size and score. Both become corner
  // boxes as fractions of the picture from 0 to 1, then overlapping ones are removed. Another
  // shape logs a warning and gives no faces.
  std::vector<Candidate> candidates;
  if (shape.size() == 3 && shape[2] == 6) {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0));
    // The second condition stops at the last complete row, so a buffer shorter than the shape
    // promises is not read past its end.
    for (std::size_t r = 0; r < n && (r + 1) * 6 <= values.size(); ++r) {
      const float* row = values.data() + r * 6;
      // Written as a negated comparison so that a NaN score is skipped too; `row[4] < threshold`
      // would let it through and upset the sort below.
      if (!(row[4] >= kFaceScoreThreshold)) continue;
      candidates.push_back({{clamp01(row[0] / 640.0f), clamp01(row[1] / 640.0f), clamp01(row[2] / 640.0f),
                             clamp01(row[3] / 640.0f)},
                            row[4]});
    }
  } else if (shape.size() == 3 && shape[1] == 5) {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0));
    if (values.size() >= 5 * n) {
      for (std::size_t c = 0; c < n; ++c) {
        // Each property is stored as one run of n values. With n = 8400, the confidence of
        // detection 10 is at 4 × 8400 + 10 = 33,610.
        const float cx = values[c], cy = values[n + c], w = values[2 * n + c], h = values[3 * n + c];
        const float confidence = values[4 * n + c];
        if (!(confidence >= kFaceScoreThreshold)) continue;
        // Goes from centre and size to corners: cx = 320 and w = 128 give 256 and 384, which
        // divided by 640 are 0.4 and 0.6. Parts outside the picture are clamped to its edge.
        candidates.push_back({{clamp01((cx - 0.5f * w) / 640.0f), clamp01((cy - 0.5f * h) / 640.0f),
                               clamp01((cx + 0.5f * w) / 640.0f), clamp01((cy + 0.5f * h) / 640.0f)},
                              confidence});
      }
    }
  } else {
    log()->warn("Unexpected face detection output shape: [{}]", fmt::join(shape, ", "));
  }
  if (candidates.size() >= 2) {
    // Puts the best score first, which the loop below depends on: a kept box then has at least the
    // score of those it removes. Equal scores keep the model's order, so results are repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  }
  std::vector<FaceBox> kept;
  for (const Candidate& c : candidates) {
    bool suppressed = false;
    for (const FaceBox& k : kept) {
      // Each side of the overlap is cut off at 0. For two separate boxes both differences could be
      // negative, and their product would look like a real area.
      const float inter = std::max(std::min(k.y2, c.box.y2) - std::max(k.y1, c.box.y1), 0.0f) *
                          std::max(std::min(k.x2, c.box.x2) - std::max(k.x1, c.box.x1), 0.0f);
      const float uni = box_area(k) + box_area(c.box) - inter;
      // Two boxes of 0.2 × 0.2 shifted by 0.05 share 0.03 of a union of 0.05; that is 0.6, above
      // 0.45, so the second is dropped. The first test avoids dividing by zero for boxes without
      // area.
      if (uni > 0.0f && inter / uni > kFaceIouThreshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(c.box);
  }
  return kept;
}

Result<std::vector<FaceBox>> detect_faces_local(const imaging::Image& picture) {
  constexpr const char* op = "detect_faces_local";
  std::unique_lock lock(g_face_slot.mutex);
  if (g_face_slot.poisoned) {
    return app_error_from_poisoned_lock(kPoisonedCause, op, {}, "Failed to acquire face detector lock",
                                        "Local face detection is temporarily unavailable", "Try again in a moment");
  }
  if (!g_face_slot.value) {
    return app_error_from_str("Face detector session not initialized", op, {}, "ONNX face detector session not loaded",
                              "Local face detection model not initialized", "Download the face model from settings first");
  }
  // The detector takes values from 0 to 1, unlike the image encoder with its range from -1 to 1,
  // so the two tensors cannot be shared.
  std::vector<float> tensor =
      planar_tensor(square_rgb(picture, 640), [](std::uint8_t b) { return static_cast<float>(b) / 255.0f; });
  // Filled by the step through the reference it captures; a repeated run overwrites it, so it
  // belongs to the same output as `values`.
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  try {
    values = with_locked(g_face_slot, lock, [&](std::optional<LoadedModel>& model) {
      const std::array<std::int64_t, 4> input_shape = {1, 3, 640, 640};
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      const std::function<std::vector<float>(Ort::Session&)> step = [&](Ort::Session& session) {
        std::array<Ort::Value, 1> inputs = {Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(),
                                                                            input_shape.data(), input_shape.size())};
        const std::array<const char*, 1> names = {"images"};
        auto outputs = run_all_outputs(session, names, inputs);
        return take_float_output(outputs, "output0", "Missing face output0", &shape);
      };
      return local_inference::run_with_cpu_fallback(*model, step);
    });
  } catch (const std::exception& e) {
    return app_error_from_ort(e.what(), op, {}, "Face detection ONNX inference failed",
                              "Local face detection model inference failed", "Try again or check if model files are valid");
  }
  // An empty list is a success and means that no face was found; a failure has returned above.
  return decode_face_detections(shape, values);
}

// --- downloads ---

ModelSources model_sources() {
  // Read from the environment at each call. The first is a base to which file names are added, the
  // second the complete address of one file.
  return {env_or_empty("KESTROVA_MODEL_HUB_URL"), env_or_empty("KESTROVA_FACE_MODEL_URL")};
}

std::uint64_t write_model_download(const std::function<std::size_t(char*, std::size_t)>& read,
                                   const std::filesystem::path& destination, std::uint64_t total, EventSink& events) {
  // Reports failure by throwing. If `read`, a write or finish() throws, the destructor removes the
  // temporary file and the destination stays as it was.
  PartFile file(destination, total, events);
  std::vector<char> buffer(kDownloadBuffer);
  for (;;) {
    const std::size_t n = read(buffer.data(), buffer.size());
    // A count of 0 marks the end of the data; finish() then decides whether enough has arrived.
    if (n == 0) return file.finish();
    file.append(buffer.data(), n);
  }
}

namespace {

// Without a configured source the request would go to a bare file name and fail as if the
// network were down; name the missing setting and the folder files can be placed in instead.
Result<void> require_source(const char* operation, const std::string& source, bool face) {
  if (!source.empty()) return {};
  const ErrorMetadata metadata = {{"models_dir", models_dir().string()}};
  if (face) {
    return app_error_from_str("KESTROVA_FACE_MODEL_URL is not set", operation, metadata,
                              "No download source configured for the face model",
                              "No download address is set for the face model (KESTROVA_FACE_MODEL_URL)",
                              "Set KESTROVA_FACE_MODEL_URL and restart Zelm, or place yolov12m-face.onnx in the "
                              "models folder of the library");
  }
  return app_error_from_str("KESTROVA_MODEL_HUB_URL is not set", operation, metadata,
                            "No download source configured for the local models",
                            "No download address is set for the local models (KESTROVA_MODEL_HUB_URL)",
                            "Set KESTROVA_MODEL_HUB_URL and restart Zelm, or place the model files in the models "
                            "folder of the library");
}

}  // namespace

Result<void> download_local_model(EventSink& events) {
  constexpr const char* op = "download_local_model";
  // The directory is made before the source is checked, so the folder named in that error's hint
  // exists for placing files by hand.
  if (auto made = create_models_dir(op); !made.ok()) return made;
  const ModelSources sources = model_sources();
  if (auto source = require_source(op, sources.hub_base_url, false); !source.ok()) return source;
  // Each file replaces its old version as soon as it is complete. If the tokenizer fails after the
  // model, the new model file stays, and the slots keep what they held.
  for (const char* file : {kTextModelFile, kTokenizerFile}) {
    if (auto fetched = fetch_model_file(op, join_url(sources.hub_base_url, file), file, events); !fetched.ok()) {
      return fetched;
    }
  }
  // Forces the load, since the old model may still be in its slot. With local search switched off
  // this returns success without loading, so the download still counts as done.
  if (auto loaded = initialize_local_embeddings(true); !loaded.ok()) return loaded;
  log()->info("Local search model download complete");
  return {};
}

Result<void> download_local_image_model(EventSink& events) {
  constexpr const char* op = "download_local_image_model";
  if (auto made = create_models_dir(op); !made.ok()) return made;
  const std::string base = model_sources().hub_base_url;
  if (auto source = require_source(op, base, false); !source.ok()) return source;
  if (auto fetched = fetch_model_file(op, join_url(base, kImageModelFile), kImageModelFile, events); !fetched.ok()) {
    return fetched;
  }
  if (auto loaded = initialize_local_image_embeddings(true); !loaded.ok()) return loaded;
  log()->info("Local image model download complete");
  return {};
}

Result<void> download_local_face_model(EventSink& events) {
  constexpr const char* op = "download_local_face_model";
  if (auto made = create_models_dir(op); !made.ok()) return made;
  const std::string url = model_sources().face_model_url;
  if (auto source = require_source(op, url, true); !source.ok()) return source;
  // The address is used as it is, and the file is saved under kFaceModelFile whatever name the
  // address ends in.
  if (auto fetched = fetch_model_file(op, url, kFaceModelFile, events); !fetched.ok()) {
    return fetched;
  }
  if (auto loaded = initialize_local_face_detector(true); !loaded.ok()) return loaded;
  log()->info("Local face model download complete");
  return {};
}

void register_local_model_commands(CommandBodies& bodies) {
  // Turns a Result without a value into the JSON null that a successful command returns. The
  // handlers capture it by value because they outlive this function.
  auto unit = [](Result<void> r) -> Result<nlohmann::json> {
    if (!r.ok()) return r.error();
    return nlohmann::json(nullptr);
  };
  bodies.add("download_local_model", [unit](AppServices& s, const nlohmann::json&) { return unit(download_local_model(*s.events)); });
  bodies.add("download_local_image_model",
             [unit](AppServices& s, const nlohmann::json&) { return unit(download_local_image_model(*s.events)); });
  bodies.add("download_local_face_model",
             [unit](AppServices& s, const nlohmann::json&) { return unit(download_local_face_model(*s.events)); });
  bodies.add("get_local_model_status",
             [](AppServices&, const nlohmann::json&) -> Result<nlohmann::json> { return to_json(get_local_model_status()); });
  bodies.add("is_local_model_available",
             [](AppServices&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json(is_local_model_available()); });
}

}  // namespace kestrova::local_embeddings
