/*
 * Generates a model file by running the Python script from the source tree and waiting for it, so
 * the file can be loaded once the call returns.
 */
#include "support/onnx_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace kestrova::test {

void make_onnx_model(const std::string& kind, const std::filesystem::path& out, const std::string& extra) {
  const std::string script = (source_dir() / "tests/support/make_onnx_models.py").string();
  std::vector<std::string> args = {"/usr/bin/python3", script, kind, out.string()};
  // An empty extra is left out altogether, so the script sees no such argument and can apply its
  // default.
  if (!extra.empty()) args.push_back(extra);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start /usr/bin/python3");
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("model generator failed for " + kind);
  }
}

}  // namespace kestrova::test
