// Where the local models run: the requested inference backend, the probe of usable accelerators,
// and ONNX Runtime sessions that fall back to the CPU when an accelerator fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "library/records.h"

namespace kestrova::local_inference {

// The backend values and their names are those of the settings record.
using kestrova::InferenceBackend;
using kestrova::inference_backend_name;

// Exact, case-sensitive names. The error names the five accepted values.
std::optional<InferenceBackend> parse_inference_backend(std::string_view text, std::string* error = nullptr);

// Where the first current_inference_backend() reads the stored setting `local_inference_backend`
// (nullopt: no row or a read error). Without one, the settings of the recorded library are read.
void set_backend_setting_reader(std::function<std::optional<std::string>()> reader);

InferenceBackend current_inference_backend();
void set_current_inference_backend(InferenceBackend backend);

// [auto, cpu] plus cuda and directml when their probes pass; computed once per process.
const std::vector<InferenceBackend>& available_inference_backends();

// Appends the backend's execution provider; a provider this runtime build lacks throws.
void register_execution_provider(Ort::SessionOptions& options, InferenceBackend backend);

// True when the accelerator runs the probe model and gets 7, 10, 15, 22.
bool probe_execution_provider(InferenceBackend backend);

// Always false on Linux: there is no DXGI adapter to ask, so DirectML is never probed.
bool has_hardware_adapter();

// The probe model: x·w with x = w = [[1, 2], [3, 4]], as ONNX protocol-buffer bytes.
std::vector<std::uint8_t> encode_probe_model();

// Runs the probe model with the given options and returns "y"; throws on any failure, including
// "GPU probe returned incorrect values".
std::vector<float> run_probe_model(Ort::SessionOptions& options);

// The process-wide runtime environment, created on first use. Call it before making any Ort::
// object yourself: it also binds the C++ wrappers to the runtime library.
Ort::Env& ort_env();

struct LoadedModel {
  std::filesystem::path model_path;
  std::unique_ptr<Ort::Session> session;
  InferenceBackend requested = InferenceBackend::Auto;
  InferenceBackend effective = InferenceBackend::Cpu;
};

std::unique_ptr<Ort::Session> build_session(const std::filesystem::path& path, InferenceBackend backend);
void rebuild_session(LoadedModel& model);
LoadedModel create_loaded_model(const std::filesystem::path& path);

// Runs `step` on the model's session; rebuilds first when the requested backend changed, and on
// an accelerator failure rebuilds once on the CPU and retries. Errors are the runtime's own
// (Ort::Exception) or whatever the step throws.
template <typename T>
T run_with_cpu_fallback(LoadedModel& model, const std::function<T(Ort::Session&)>& step);

namespace detail {
void prepare_run(LoadedModel& model);
void fall_back_to_cpu(LoadedModel& model, const std::exception& error);
}  // namespace detail

template <typename T>
T run_with_cpu_fallback(LoadedModel& model, const std::function<T(Ort::Session&)>& step) {
  detail::prepare_run(model);
  try {
    return step(*model.session);
  } catch (const std::exception& e) {
    if (model.effective == InferenceBackend::Cpu) throw;
    detail::fall_back_to_cpu(model, e);
  }
  return step(*model.session);
}

}  // namespace kestrova::local_inference
