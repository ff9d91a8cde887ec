// The `--mcp` proxy's standard-input handling: the input is what an assistant writes to the
// proxy's stdin, forwarded to a live service on the migrated fixture library. Checked: the proxy
// ends normally (or refuses input that is not UTF-8), and what it writes to stdout is one
// JSON-RPC 2.0 reply object per line, never more lines than it read. The input is also given
// whole to the proxy's one-pass check of a reply it passes on, which must accept what the strict
// parser accepts (but a NUL byte, which the parser reads as the end of its input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)fuzz::mcp_world();
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& world = fuzz::mcp_world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool parsed = local_mcp::parse_json_strict(input).ok() && input.find('\0') == std::string_view::npos;
  if (local_mcp::detail::is_strict_json(input) != parsed) {
    fuzz::fail(std::string("the reply check and the strict parser disagree on: ") + std::string(input));
  }
  const auto in_path = fuzz::scratch_dir() / "proxy-stdin";
  const auto out_path = fuzz::scratch_dir() / "proxy-stdout";
  fuzz::write_file(in_path, input);
  const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in_fd < 0 || out_fd < 0) fuzz::fail("cannot open the proxy's files");
  auto ran = local_mcp::run_mcp_stdio_proxy(world.library_dir, in_fd, out_fd);
  ::close(in_fd);
  ::close(out_fd);
  if (!ran && ran.error().message != "failed to read MCP input") {
    fuzz::fail("the proxy failed: " + ran.error().full_text());
  }

  std::ifstream out(out_path, std::ios::binary);
  std::stringstream text;
  text << out.rdbuf();
  const std::string output = text.str();
  std::size_t input_lines = 1;
  for (char c : input) input_lines += c == '\n';
  std::size_t output_lines = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto reply = local_mcp::parse_json_strict(line);
    if (!reply || !reply->is_object()) fuzz::fail("an output line that is not a JSON object: " + line);
    if (!reply->contains("jsonrpc") || (*reply)["jsonrpc"] != "2.0" || !reply->contains("id")) {
      fuzz::fail("an output line that is not a JSON-RPC reply: " + line);
    }
    if (reply->contains("result") == reply->contains("error")) fuzz::fail("a reply with neither or both of result and error");
    ++output_lines;
  }
  if (!output.empty() && output.back() != '\n') fuzz::fail("an output line without its line feed");
  if (output_lines > input_lines) fuzz::fail("more output lines than input lines");
  return 0;
}
