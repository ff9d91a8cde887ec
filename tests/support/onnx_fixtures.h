// Tiny ONNX stand-ins of the local models, generated at test time with Debian's python3-onnx
// (tests/support/make_onnx_models.py, run by /usr/bin/python3).
#pragma once

#include <filesystem>
#include <string>

namespace kestrova::test {

// kind: "text", "image" (extra: output size, default 1152) or "face" (extra: JSON
// {"shape": […], "values": […]} of the fixed output0, and optionally "shift": […], which moves
// the output by the input's mean value times the shift). Throws when the generator fails.
void make_onnx_model(const std::string& kind, const std::filesystem::path& out, const std::string& extra = "");

}  // namespace kestrova::test
