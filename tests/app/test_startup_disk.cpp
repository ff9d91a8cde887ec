// A start whose library cannot be written ends before any window with a line that says what is
// wrong with the library and where: a full disk (not the assistants' service that met it first),
// a read-only file system, a file standing where the thumbnails folder belongs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

bool fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> chunk(4096, 'x');
  int error = 0;
  while (error == 0) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) error = errno;
  }
  ::close(fd);
  return error == ENOSPC;
}

// The "Failed to setup app" line of the test host started on `library`, or what it printed.
std::string setup_failure(const fs::path& library) {
  const std::string command =
      fmt::format("KESTROVA_APP_DATA_DIR='{0}' XDG_DATA_HOME='{0}/xdg' DBUS_SESSION_BUS_ADDRESS= timeout 60 '{1}' 2>&1",
                  library.string(), (test::bin_dir() / "kestrova_test_host").string());
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "cannot start the test host";
  std::string text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    const std::string line = buffer;
    if (line.rfind("Failed to setup app: ", 0) == 0) text = line.substr(21, line.size() - 22);
  }
  ::pclose(out);
  return text;
}

TEST(StartupDisk, AStartThatCannotWriteTheLibraryNamesTheCauseAndThePath) {
  test::TempDir temp("kestrova-startup-disk");
  struct Case {
    const char* name;
    const char* mount_options;  // a tmpfs at the library, or nullptr for none
    bool fill;
    bool thumbnails_file;
    std::function<std::string(const fs::path&)> expected;
  };
  const Case cases[] = {
      {"full disk", "size=2m", true, false,
       [](const fs::path& lib) {
         return fmt::format("The disk holding the library ({0}) is full: {0}/mcp-service.json cannot be written. Free "
                            "some space on that disk, then start again",
                            lib.string());
       }},
      {"read-only file system", "ro,size=2m", false, false,
       [](const fs::path& lib) { return fmt::format("The library cannot use {}: Read-only file system", lib.string()); }},
      {"a file where the thumbnails folder belongs", nullptr, false, true,
       [](const fs::path& lib) { return fmt::format("The library cannot use {}/thumbnails: Not a directory", lib.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path library = temp.path() / c.name;
    fs::create_directories(library);
    if (c.mount_options) {
      const bool read_only = std::string(c.mount_options).rfind("ro,", 0) == 0;
      const std::string options = read_only ? std::string(c.mount_options).substr(3) : c.mount_options;
      if (::mount("tmpfs", library.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs for the library here: " << std::strerror(errno);
      }
    }
    if (c.fill) {
      ASSERT_TRUE(fill_up(library / "ballast"));
    }
    if (c.thumbnails_file) std::ofstream(library / "thumbnails") << "not a folder";
    EXPECT_EQ(setup_failure(library), c.expected(library));
    if (c.mount_options) ::umount2(library.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace kestrova
