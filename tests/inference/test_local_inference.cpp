/*
 * Checks how inference sessions are built, probed and run, with a tiny matrix-multiply model that
 * encode_probe_model supplies as bytes. write_probe_model puts those bytes on disk for tests that
 * load from a path, and run_probe_step is the work handed to run_with_cpu_fallback. The wanted
 * backend is not an argument of create_loaded_model but a shared setting, so tests that compare
 * backends set it first. The expected values hold on a host where only the CPU is usable.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "inference/local_inference.h"
#include "support/paths.h"

namespace kestrova::local_inference {
namespace {

// The stream is a temporary, closed at the end of its statement, so the file is complete before
// its path is returned.
std::filesystem::path write_probe_model(const std::filesystem::path& dir, const char* name = "probe.onnx") {
  const auto bytes = encode_probe_model();
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Both input tensors wrap the same array without copying it, so values must live until Run
// returns. The output is copied into a vector because y points into result, which ends with this
// function.
std::vector<float> run_probe_step(Ort::Session& session) {
  std::array<float, 4> values = {1, 2, 3, 4};
  const std::array<std::int64_t, 2> shape = {2, 2};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<Ort::Value, 2> inputs = {
      Ort::Value::CreateTensor<float>(memory, values.data(), 4, shape.data(), 2),
      Ort::Value::CreateTensor<float>(memory, values.data(), 4, shape.data(), 2)};
  const std::array<const char*, 2> in = {"x", "w"};
  const std::array<const char*, 1> out = {"y"};
  auto result = session.Run(Ort::RunOptions{nullptr}, in.data(), inputs.data(), 2, out.data(), 1);
  const float* y = result[0].GetTensorData<float>();
  return {y, y + 4};
}

TEST(LocalInferenceTest, BackendNamesParseExactly) {
  struct Case {
    const char* text;
    std::optional<InferenceBackend> backend;
  };
  const Case cases[] = {{"auto", InferenceBackend::Auto}, {"cpu", InferenceBackend::Cpu},
                        {"coreml", InferenceBackend::CoreMl}, {"cuda", InferenceBackend::Cuda},
                        {"directml", InferenceBackend::DirectMl}, {"DirectML", std::nullopt},
                        {" cpu", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(parse_inference_backend(c.text, &error), c.backend) << c.text;
    // The message quotes the text exactly as given: " cpu" keeps its leading blank, and an empty
    // name shows as two adjacent backquotes.
    if (!c.backend) {
      EXPECT_EQ(error, fmt::format("unknown variant `{}`, expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`", c.text));
    }
  }
}

TEST(LocalInferenceTest, ProbeModelBytesAndCpuResult) {
  const auto bytes = encode_probe_model();
  // This must be an ASSERT: std::equal below is not told where bytes ends and would read past a
  // result shorter than the prefix.
  ASSERT_EQ(bytes.size(), 101u);
  // ir_version 8, opset 13, then the graph whose first node is MatMul(x, w) → y.
  const std::vector<std::uint8_t> prefix = {0x08, 0x08, 0x42, 0x02, 0x10, 0x0D, 0x3A, 0x5D, 0x0A, 0x11, 0x0A, 0x01, 'x',
                                            0x0A, 0x01, 'w', 0x12, 0x01, 'y', 0x22, 0x06, 'M', 'a', 't', 'M', 'u', 'l',
                                            0x12, 0x09, 'g', 'p', 'u', '_', 'p', 'r', 'o', 'b', 'e', 0x5A, 0x13};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
  ort_env();
  Ort::SessionOptions options;
  // Both inputs are the rows (1, 2) and (3, 4), so the first output is 1*1 + 2*3 = 7 and the last
  // is 3*2 + 4*4 = 22.
  EXPECT_EQ(run_probe_model(options), (std::vector<float>{7, 10, 15, 22}));
}

TEST(LocalInferenceTest, OnlyTheCpuIsAvailableHere) {
  EXPECT_FALSE(has_hardware_adapter());
  // Auto stays in the list without any accelerator, which is why the next test expects a size of
  // 2.
  EXPECT_EQ(available_inference_backends(), (std::vector<InferenceBackend>{InferenceBackend::Auto, InferenceBackend::Cpu}));
  // A provider this runtime build lacks fails to register instead of being skipped.
  ort_env();
  Ort::SessionOptions options;
  EXPECT_ANY_THROW(register_execution_provider(options, InferenceBackend::DirectMl));
  // The probe reports the same absent provider as false, where registering it throws.
  EXPECT_FALSE(probe_execution_provider(InferenceBackend::DirectMl));
}

// Opened neither at start nor by the accelerator list the settings read at every start, but by
// the first model, so that a library with no model never maps the runtime. Exit codes: 1 open at
// start, 2 opened by the list, 3 still closed after the environment was made.
TEST(LocalInferenceTest, TheRuntimeIsOpenedByTheFirstModelOnly) {
  // A merely forked child would inherit a runtime already mapped by an earlier test and exit with
  // 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the check runs in a fresh process
  // RTLD_NOLOAD gives a handle only if the library is already mapped, so asking does not load it.
  const auto open = [] { return dlopen("libonnxruntime.so.1", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
  EXPECT_EXIT(
      {
        if (open()) std::_Exit(1);
        const bool listed_cpu_only = available_inference_backends().size() == 2;
        if (open() || !listed_cpu_only) std::_Exit(2);
        ort_env();
        std::_Exit(open() ? 0 : 3);
      },
      testing::ExitedWithCode(0), ".*");
}

TEST(LocalInferenceTest, EveryRequestedBackendEndsOnTheCpuHere) {
  test::TempDir dir;
  const auto path = write_probe_model(dir.path());
  for (auto requested : {InferenceBackend::Auto, InferenceBackend::Cpu, InferenceBackend::CoreMl,
                         InferenceBackend::Cuda, InferenceBackend::DirectMl}) {
    // The loop changes the setting before each build; requested must record it unchanged, while
    // effective names the backend the session really got.
    set_current_inference_backend(requested);
    LoadedModel model = create_loaded_model(path);
    EXPECT_EQ(model.requested, requested);
    EXPECT_EQ(model.effective, InferenceBackend::Cpu);
    ASSERT_TRUE(model.session);
    const std::function<std::vector<float>(Ort::Session&)> step = run_probe_step;
    EXPECT_EQ(run_with_cpu_fallback(model, step), (std::vector<float>{7, 10, 15, 22}));
  }
}

TEST(LocalInferenceTest, RunsRebuildOnABackendChangeAndNeverRetryOnTheCpu) {
  test::TempDir dir;
  set_current_inference_backend(InferenceBackend::Cpu);
  LoadedModel model = create_loaded_model(write_probe_model(dir.path()));
  Ort::Session* first = model.session.get();

  int calls = 0;
  const std::function<int(Ort::Session&)> failing = [&](Ort::Session&) -> int {
    ++calls;
    throw std::runtime_error("run failed");
  };
  // The step's own exception comes through after a single call, and the same session is kept, so a
  // failed run does not cause a rebuild.
  EXPECT_THROW(run_with_cpu_fallback(model, failing), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(model.session.get(), first);

  // The model was built for Cpu, so the next run sees a different setting. Only requested can show
  // the change, because effective is Cpu before and after.
  set_current_inference_backend(InferenceBackend::Auto);
  const std::function<int(Ort::Session&)> ok = [](Ort::Session&) { return 1; };
  EXPECT_EQ(run_with_cpu_fallback(model, ok), 1);
  EXPECT_EQ(model.requested, InferenceBackend::Auto);
  EXPECT_EQ(model.effective, InferenceBackend::Cpu);

  // A model without a session is rebuilt by its next run.
  model.session.reset();
  EXPECT_EQ(run_with_cpu_fallback(model, ok), 1);
  EXPECT_TRUE(model.session);
}

// Both ways of building let the runtime's exception through, for an absent path and for a file
// holding 40 of the model's 101 bytes.
TEST(LocalInferenceTest, MissingAndCorruptModelFilesFailTheBuild) {
  test::TempDir dir;
  EXPECT_THROW(build_session(dir.path() / "absent.onnx", InferenceBackend::Cpu), Ort::Exception);
  const auto truncated = dir.path() / "truncated.onnx";
  const auto bytes = encode_probe_model();
  std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 40);
  EXPECT_THROW(create_loaded_model(truncated), Ort::Exception);
}

}  // namespace
}  // namespace kestrova::local_inference
