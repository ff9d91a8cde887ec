/*
 * Opens the ONNX Runtime on demand, finds which accelerators work on this machine, and builds the
 * sessions that models run in. A load goes from create_loaded_model through rebuild_session to
 * build_session. The requested backend is one process-wide byte, filled from the settings at first
 * use or by a save; prepare_run compares it with the one a model was built for and rebuilds the
 * session when they differ. rebuild_session picks an accelerator only when a small matrix product
 * has already run on it with the right values, and otherwise the model runs on the CPU. The
 * runtime's function table must be in place before any Ort object is made, so the entry points go
 * through init_ort_api or ort_env first.
 */
#include "inference/local_inference.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/library_dir.h"
#include "base/logging.h"
#include "base/running_executable.h"
#include "library/app_settings.h"

namespace kestrova::local_inference {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::module_logger("local_inference");
  return logger;
}

constexpr const char* kRuntimeFile = "libonnxruntime.so.1";

// The runtime is opened when a model is first loaded or the accelerators are first asked about,
// not at start: linked, its pages were mapped and relocated in every window, with or without a
// model installed. It is looked for where the loader looked for it linked (beside the program).
// A failed open throws each time it is tried, so the caller's error says why.
void init_ort_api() {
  // An exception leaves the flag unset, which is what lets a later call try the open again.
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a run. RTLD_LOCAL
    // keeps the runtime's symbols out of other libraries' lookups, so the entry point is fetched
    // with dlsym.
    void* runtime = dlopen(kRuntimeFile, RTLD_NOW | RTLD_LOCAL);
    if (runtime == nullptr) {
      const char* why = dlerror();
      throw std::runtime_error(fmt::format("the ONNX Runtime library could not be loaded: {}", why ? why : "unknown"));
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(runtime, "OrtGetApiBase"));
    if (get_api_base == nullptr) {
      dlclose(runtime);
      throw std::runtime_error("the ONNX Runtime library has no OrtGetApiBase");
    }
    // GetApi gives null when the library does not know the requested API version.
    const OrtApi* api = get_api_base()->GetApi(ORT_API_VERSION);
    if (api == nullptr) {
      dlclose(runtime);
      throw std::runtime_error("the ONNX Runtime library is older than this build expects");
    }
    Ort::InitApi(api);  // the library stays open for the process's life
  });
}

// The folder the open above takes the runtime from, when it is one of those the program puts
// first: a folder of LD_LIBRARY_PATH holding it, else the program's own (its run path). Nullopt
// when neither holds it and the system's search decides.
std::optional<std::filesystem::path> runtime_folder() {
  std::vector<std::filesystem::path> folders;
  if (const char* paths = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest(paths);
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(":;");
      const std::string_view entry = rest.substr(0, end);
      // An empty entry means the current directory, as it does to the loader: "/a::/b" gives "/a",
      // "." and "/b".
      folders.emplace_back(entry.empty() ? std::string_view(".") : entry);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (!running_executable().empty()) folders.push_back(running_executable().parent_path());
  for (const auto& folder : folders) {
    // With an error code, a folder that cannot be examined counts as not holding the runtime
    // instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / kRuntimeFile, ec)) return folder;
  }
  return std::nullopt;
}

// CUDA runs only through its provider library, which the runtime loads from its own folder. With
// that folder known and no such library in it, the accelerators are known without opening the
// runtime, which every start's settings would otherwise do for a library with no model yet.
bool runtime_may_offer_cuda() {
  const auto folder = runtime_folder();
  // With the folder unknown, CUDA cannot be ruled out, and the caller has to open the runtime to
  // find out.
  if (!folder) return true;
  std::error_code ec;
  // A missing file leaves `ec` clear and gives false; a failed lookup sets it and counts as "may
  // offer".
  return std::filesystem::exists(*folder / "libonnxruntime_providers_cuda.so", ec) || ec;
}

std::mutex g_reader_mutex;
std::function<std::optional<std::string>()> g_setting_reader;

// 0xFF: not filled yet. After the first fill a plain byte, read and written without a lock.
std::atomic<std::uint8_t> g_requested{0xFF};
// Makes concurrent first readers wait for a single read of the setting. A save does not pass
// through it, so the fill has to check for one itself.
std::once_flag g_requested_once;

// Unlike parse_inference_backend, this reports nothing: a missing setting or an unknown text
// becomes Auto. The match is case-sensitive.
InferenceBackend backend_from_setting(const std::optional<std::string>& text) {
  if (!text) return InferenceBackend::Auto;
  if (*text == "cpu") return InferenceBackend::Cpu;
  if (*text == "coreml") return InferenceBackend::CoreMl;
  if (*text == "cuda") return InferenceBackend::Cuda;
  if (*text == "directml") return InferenceBackend::DirectMl;
  return InferenceBackend::Auto;
}

// Protocol-buffer writers for the probe model: one key byte, one length byte per field.
void put_bytes(std::vector<std::uint8_t>& out, int field, const std::vector<std::uint8_t>& bytes) {
  // The low three bits are wire type 2, a length-delimited field: field 11 gives 11·8 + 2 = 90.
  // One byte holds the key only up to field 15.
  out.push_back(static_cast<std::uint8_t>(field * 8 + 2));
  // A single length byte is valid only below 128. The largest payload written here, the probe's
  // graph, takes 93 bytes; a bigger probe would need a varint length.
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_string(std::vector<std::uint8_t>& out, int field, std::string_view s) {
  put_bytes(out, field, std::vector<std::uint8_t>(s.begin(), s.end()));
}
// Writes seven bits at a time, lowest first, with 0x80 set while more follow: 300 becomes 0xAC
// 0x02. The do-while still writes one byte for zero.
void put_varint(std::vector<std::uint8_t>& out, int field, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(field * 8));
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// Describes a 2×2 float tensor called `name`. The messages are built from the innermost outwards,
// because each one's length precedes its bytes.
std::vector<std::uint8_t> probe_value_info(std::string_view name) {
  std::vector<std::uint8_t> dim;
  put_varint(dim, 1, 2);
  std::vector<std::uint8_t> shape;
  // The dimension is a repeated field, so writing it twice gives two dimensions of 2.
  put_bytes(shape, 1, dim);
  put_bytes(shape, 1, dim);
  std::vector<std::uint8_t> tensor;
  put_varint(tensor, 1, 1);
  put_bytes(tensor, 2, shape);
  std::vector<std::uint8_t> type;
  put_bytes(type, 1, tensor);
  std::vector<std::uint8_t> info;
  put_string(info, 1, name);
  put_bytes(info, 2, type);
  return info;
}

}  // namespace

std::optional<InferenceBackend> parse_inference_backend(std::string_view text, std::string* error) {
  for (auto b : {InferenceBackend::Auto, InferenceBackend::Cpu, InferenceBackend::CoreMl, InferenceBackend::Cuda,
                 InferenceBackend::DirectMl}) {
    if (text == inference_backend_name(b)) return b;
  }
  if (error != nullptr) {
    *error = fmt::format("unknown variant `{}`, expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`", text);
  }
  return std::nullopt;
}

// Takes effect only before the first fill of the requested backend; a reader set later is not
// called.
void set_backend_setting_reader(std::function<std::optional<std::string>()> reader) {
  std::lock_guard lock(g_reader_mutex);
  g_setting_reader = std::move(reader);
}

InferenceBackend current_inference_backend() {
  std::call_once(g_requested_once, [] {
    if (g_requested.load() != 0xFF) return;  // a save came first: never read the old setting
    std::function<std::optional<std::string>()> reader;
    {
      // The reader is copied out so that it runs without the mutex; one that called
      // set_backend_setting_reader would otherwise deadlock.
      std::lock_guard lock(g_reader_mutex);
      reader = g_setting_reader;
    }
    if (!reader) {
      reader = [] {
        auto stored = get_app_setting(library_dir::app_data_dir(), "local_inference_backend");
        return stored.ok() ? stored.value() : std::nullopt;
      };
    }
    std::optional<std::string> stored;
    if (reader) {
      try {
        stored = reader();
      } catch (const std::exception&) {
        stored.reset();  // a read error counts as auto
      }
    }
    // A save may arrive while the setting is being read. The exchange succeeds only if the byte is
    // still unfilled, so the saved choice wins over the older stored one.
    std::uint8_t expected = 0xFF;
    g_requested.compare_exchange_strong(expected, static_cast<std::uint8_t>(backend_from_setting(stored)));
  });
  return static_cast<InferenceBackend>(g_requested.load());
}

// Touches no session: each loaded model picks up the change in its next prepare_run.
void set_current_inference_backend(InferenceBackend backend) {
  g_requested.store(static_cast<std::uint8_t>(backend));
}

// While this is false, DirectMl is neither probed nor listed below, and the early return there
// depends on CUDA alone.
bool has_hardware_adapter() { return false; }

// Worked out once per process, with concurrent first callers waiting, so a provider that becomes
// usable later is not noticed until a restart. Auto and Cpu are listed whatever happens.
const std::vector<InferenceBackend>& available_inference_backends() {
  static const std::vector<InferenceBackend> list = [] {
    std::vector<InferenceBackend> out = {InferenceBackend::Auto, InferenceBackend::Cpu};
    if (!has_hardware_adapter() && !runtime_may_offer_cuda()) return out;
    std::vector<std::string> providers;
    try {
      init_ort_api();
      // This names the providers the runtime was built with, not those the machine can run, hence
      // the probes below.
      providers = Ort::GetAvailableProviders();
    } catch (const std::exception&) {
      providers.clear();
    }
    auto listed = [&](std::string_view name) {
      return std::find(providers.begin(), providers.end(), name) != providers.end();
    };
    const bool cuda = listed("CUDAExecutionProvider") && probe_execution_provider(InferenceBackend::Cuda);
    const bool directml =
        has_hardware_adapter() && listed("DmlExecutionProvider") && probe_execution_provider(InferenceBackend::DirectMl);
    if (cuda) out.push_back(InferenceBackend::Cuda);
    if (directml) out.push_back(InferenceBackend::DirectMl);
    return out;
  }();
  return list;
}

void register_execution_provider(Ort::SessionOptions& options, InferenceBackend backend) {
  switch (backend) {
    case InferenceBackend::Cuda: {
      OrtCUDAProviderOptionsV2* cuda = nullptr;
      Ort::ThrowOnError(Ort::GetApi().CreateCUDAProviderOptions(&cuda));
      // Releases the options on every way out, including a throw from either call below.
      std::unique_ptr<OrtCUDAProviderOptionsV2, void (*)(OrtCUDAProviderOptionsV2*)> guard(
          cuda, [](OrtCUDAProviderOptionsV2* p) { Ort::GetApi().ReleaseCUDAProviderOptions(p); });
      const std::array<const char*, 4> keys = {"device_id", "use_tf32", "cudnn_conv_algo_search",
                                               "cudnn_conv_use_max_workspace"};
      // Paired with `keys` by position. With use_tf32 off, matrix products keep full float
      // precision.
      const std::array<const char*, 4> values = {"0", "0", "HEURISTIC", "0"};
      Ort::ThrowOnError(Ort::GetApi().UpdateCUDAProviderOptions(cuda, keys.data(), values.data(), keys.size()));
      options.AppendExecutionProvider_CUDA_V2(*cuda);
      return;
    }
    case InferenceBackend::DirectMl:
      // The DirectML provider supports neither parallel execution nor memory patterns, so both are
      // turned off before it is added.
      options.SetExecutionMode(ORT_SEQUENTIAL);
      options.DisableMemPattern();
      options.AppendExecutionProvider("DML", {{"device_id", "0"}});
      return;
    // Nothing is appended, which leaves the runtime's built-in CPU provider.
    case InferenceBackend::Auto:
    case InferenceBackend::Cpu:
    case InferenceBackend::CoreMl:
      return;
  }
}

// Writes by hand a 101-byte ONNX model computing y = MatMul(x, w), so the probe needs no file. The
// numbers passed are the field numbers of the ONNX messages.
std::vector<std::uint8_t> encode_probe_model() {
  std::vector<std::uint8_t> node;
  put_string(node, 1, "x");
  put_string(node, 1, "w");
  put_string(node, 2, "y");
  put_string(node, 4, "MatMul");
  std::vector<std::uint8_t> graph;
  put_bytes(graph, 1, node);
  put_string(graph, 2, "gpu_probe");
  put_bytes(graph, 11, probe_value_info("x"));
  put_bytes(graph, 11, probe_value_info("w"));
  put_bytes(graph, 12, probe_value_info("y"));
  std::vector<std::uint8_t> opset;
  // No domain is written, which means the default ONNX operator set, here version 13.
  put_varint(opset, 2, 13);
  std::vector<std::uint8_t> model;
  put_varint(model, 1, 8);
  put_bytes(model, 8, opset);
  put_bytes(model, 7, graph);
  return model;
}

Ort::Env& ort_env() {
  // Must precede the static: constructing Ort::Env already calls through the table. If it throws,
  // the environment stays unbuilt and the next call starts over.
  init_ort_api();
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "kestrova");
  return env;
}

std::vector<float> run_probe_model(Ort::SessionOptions& options) {
  const std::vector<std::uint8_t> bytes = encode_probe_model();
  Ort::Session session(ort_env(), bytes.data(), bytes.size(), options);
  // Both tensors below use this buffer without copying it, so it must outlive the run.
  std::array<float, 4> values = {1, 2, 3, 4};
  const std::array<std::int64_t, 2> shape = {2, 2};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value x = Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape.data(), shape.size());
  Ort::Value w = Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape.data(), shape.size());
  const std::array<const char*, 2> input_names = {"x", "w"};
  const std::array<const char*, 1> output_names = {"y"};
  std::array<Ort::Value, 2> inputs = {std::move(x), std::move(w)};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                             output_names.data(), output_names.size());
  const auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
  const float* y = outputs.at(0).GetTensorData<float>();
  std::vector<float> result(y, y + info.GetElementCount());
  // [[1,2],[3,4]] times itself: 1·1+2·3 = 7, 1·2+2·4 = 10, 3·1+4·3 = 15, 3·2+4·4 = 22. Such small
  // whole numbers are exact in float, so plain equality works.
  if (result != std::vector<float>{7, 10, 15, 22}) throw std::runtime_error("GPU probe returned incorrect values");
  return result;
}

bool probe_execution_provider(InferenceBackend backend) {
  try {
    init_ort_api();
    Ort::SessionOptions options;
    options.SetLogSeverityLevel(3);
    register_execution_provider(options, backend);
    // Without this, the runtime could quietly place the product on the CPU and the probe would
    // pass without touching the accelerator.
    options.AddConfigEntry("session.disable_cpu_ep_fallback", "1");
    run_probe_model(options);
    return true;
  } catch (const std::exception& e) {
    log()->info("{} unavailable on this machine: {}", inference_backend_name(backend), e.what());
    return false;
  }
}

std::unique_ptr<Ort::Session> build_session(const std::filesystem::path& path, InferenceBackend backend) {
  Ort::Env& env = ort_env();
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.SetLogSeverityLevel(2);
  options.SetIntraOpNumThreads(4);
  register_execution_provider(options, backend);
  // The name repeats kImageModelFile of local_embeddings.h; if that changes alone, the dimension
  // "s99" is no longer fixed to 1 for DirectML.
  if (backend == InferenceBackend::DirectMl && path.filename() == "tessel_image_encoder.onnx") {
    options.AddFreeDimensionOverrideByName("s99", 1);
  }
  return std::make_unique<Ort::Session>(env, path.c_str(), options);
}

void rebuild_session(LoadedModel& model) {
  // Frees the old session first, so two copies of the model are not held at once. If the build
  // then throws, the slot stays empty and prepare_run tries again.
  model.session.reset();
  const auto& available = available_inference_backends();
  // Auto stays on the CPU, and so does a requested backend that is not in the list.
  InferenceBackend effective = InferenceBackend::Cpu;
  if (model.requested != InferenceBackend::Auto && model.requested != InferenceBackend::Cpu &&
      std::find(available.begin(), available.end(), model.requested) != available.end()) {
    effective = model.requested;
  }
  model.effective = effective;
  // Started after the list is ready, so the logged time leaves out the probes of a first call.
  const auto start = std::chrono::steady_clock::now();
  try {
    model.session = build_session(model.model_path, effective);
  } catch (const std::exception& e) {
    // There is nothing left to fall back to after the CPU, so the caller gets the error.
    if (effective == InferenceBackend::Cpu) throw;
    log()->warn("{} model load failed; using CPU: {}", inference_backend_name(effective), e.what());
    model.effective = InferenceBackend::Cpu;
    model.session = build_session(model.model_path, InferenceBackend::Cpu);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log()->info("Loaded {} with {} (requested {}) in {:.3f}s", model.model_path.filename().string(),
              inference_backend_name(model.effective), inference_backend_name(model.requested), seconds);
}

LoadedModel create_loaded_model(const std::filesystem::path& path) {
  // Opened here so that a missing runtime throws. available_inference_backends would swallow the
  // failure and keep a list without accelerators for the rest of the process.
  ort_env();
  LoadedModel model;
  model.model_path = path;
  model.requested = current_inference_backend();
  model.effective = InferenceBackend::Cpu;
  rebuild_session(model);
  return model;
}

namespace detail {

void prepare_run(LoadedModel& model) {
  const InferenceBackend requested = current_inference_backend();
  // Compares the requested backend, not the effective one; otherwise a model that fell back to the
  // CPU would be rebuilt before every run.
  if (requested != model.requested || !model.session) {
    model.requested = requested;
    rebuild_session(model);
  }
}

// Leaves `requested` alone, so the model stays on the CPU until another backend is requested. If
// the CPU build throws too, the session is left empty and the next prepare_run rebuilds from the
// requested backend.
void fall_back_to_cpu(LoadedModel& model, const std::exception& error) {
  log()->warn("{} inference failed; retrying once on CPU: {}", inference_backend_name(model.effective), error.what());
  model.session.reset();
  model.effective = InferenceBackend::Cpu;
  model.session = build_session(model.model_path, InferenceBackend::Cpu);
}

}  // namespace detail

}  // namespace kestrova::local_inference
