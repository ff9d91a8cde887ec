// The desktop application as the user meets it, under a virtual X server: the window shows the
// embedded page, the library is claimed, a second launch hands over its deep link and ends, and
// SIGTERM ends the first through the exit path with status 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/media_fixtures.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Starts a program with extra environment ("NAME=value", or a bare "NAME" to unset it), its
// output appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& log) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra_env) replaced |= entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env_strings.push_back(entry);
  }
  for (const std::string& x : extra_env) {
    if (x.find('=') != std::string::npos) env_strings.push_back(x);  // a bare NAME unsets it
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status, or nothing when the process did not end in time.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(DesktopWindowTest, ShowsTheEmbeddedPageHandsOverDeepLinksAndQuitsCleanly) {
  const auto xvfb_run = find_program("xvfb-run");
  if (!xvfb_run) GTEST_SKIP() << "xvfb-run is not installed";
  const fs::path kestrova = kestrova::test::bin_dir() / "kestrova";
  ASSERT_TRUE(fs::exists(kestrova));

  kestrova::test::TempDir tmp("kestrova-window");
  const fs::path library = tmp.path() / "library";
  const fs::path runtime = tmp.path() / "run";
  const fs::path data = tmp.path() / "data";
  const fs::path info = tmp.path() / "display.txt";
  const fs::path out = tmp.path() / "first.log";
  fs::create_directories(library);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> env = {
      "KESTROVA_APP_DATA_DIR=" + library.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
      "XDG_DATA_HOME=" + data.string(), "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE=1"};

  const std::string script = "echo \"$DISPLAY $XAUTHORITY $$\" > '" + info.string() + "'; exec '" + kestrova.string() + "'";
  const pid_t xvfb = spawn({xvfb_run->string(), "-a", "-s", "-screen 0 1280x1024x24", "/bin/sh", "-c", script}, env, out);
  ASSERT_GT(xvfb, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{xvfb};

  ASSERT_TRUE(wait_for([&] { return read_file(out).find("Main window loaded kestrova-app://localhost/") != std::string::npos; }, 45s))
      << read_file(out);
  std::string display, xauthority;
  pid_t app = -1;
  {
    std::istringstream in(read_file(info));
    in >> display >> xauthority >> app;
  }
  ASSERT_GT(app, 0);

  // The setup step claimed the library and published its local MCP service.
  EXPECT_TRUE(fs::exists(library / "library-owner.lock"));
  EXPECT_TRUE(fs::exists(library / "mcp-service.json"));
  EXPECT_TRUE(fs::is_directory(library / "thumbnails"));

  // The page ran its script and reached the back end through the bridge (the placeholder page
  // says so in the log; the real front end has pages of its own).
  const bool placeholder = std::string_view(KESTROVA_EMBEDDED_SOURCE_DIR).ends_with("placeholder");
  if (placeholder) {
    EXPECT_TRUE(wait_for([&] {
      return read_file(out).find("The placeholder page's call was answered with This feature is not available yet") !=
             std::string::npos;
    }, 15s)) << read_file(out);
  }

  // Look at the screen until the page has painted more than its background: on a loaded machine
  // the front end can take seconds to load and answer its first calls.
  const fs::path artifacts = kestrova::test::bin_dir().parent_path() / "test-artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "desktop-window.png";
  const fs::path stats = tmp.path() / "stats.txt";
  const std::string grab =
      "from PIL import ImageGrab\n"
      "import sys\n"
      "im = ImageGrab.grab(xdisplay=sys.argv[1]).convert('RGB')\n"
      "im.save(sys.argv[2])\n"
      "w, h = im.size\n"
      "window = im.crop((0, 0, min(w, 1100), min(h, 800)))\n"
      "counts = window.getcolors(1 << 24)\n"
      "primary = sum(n for n, (r, g, b) in counts if abs(r - 0x79) < 12 and abs(g - 0x42) < 12 and abs(b - 0xc2) < 12)\n"
      "black = sum(n for n, c in counts if c == (0, 0, 0))\n"
      "open(sys.argv[3], 'w').write(f'{w} {h} {primary} {len(counts)} {black}')\n";
  int width = 0, height = 0, primary = 0, colours = 0, black = 0;
  const auto painted_by = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(1500ms);
    const pid_t grabber = spawn({"/usr/bin/python3", "-c", grab, display, shot.string(), stats.string()},
                                {"DISPLAY=" + display, "XAUTHORITY=" + xauthority}, tmp.path() / "grab.log");
    ASSERT_GT(grabber, 0);
    ASSERT_EQ(wait_exit(grabber, 30s), std::optional<int>(0)) << read_file(tmp.path() / "grab.log");
    std::istringstream(read_file(stats)) >> width >> height >> primary >> colours >> black;
  } while (colours <= 10 && std::chrono::steady_clock::now() < painted_by);
  // The window covers its 1100 × 800 at the screen's corner (no window manager places it) and
  // the page is painted: many colours, no uncovered black.
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(black, 0) << "the window does not cover 1100 x 800; see " << shot;
  EXPECT_GT(colours, 10) << "the page looks blank; see " << shot;
  if (placeholder) {
    EXPECT_GT(primary, 500) << "the page's primary colour is missing; see " << shot;
  }

  // The window's close button only hides it; the process goes on.
  const fs::path x11_window = kestrova::test::source_dir() / "tests" / "support" / "x11_window.py";
  auto window_state = [&] {
    const fs::path state = tmp.path() / "state.txt";
    std::filesystem::remove(state);
    const pid_t p = spawn({"/usr/bin/python3", x11_window.string(), display, "Kestrova", "state"},
                          {"XAUTHORITY=" + xauthority}, state);
    if (p <= 0 || wait_exit(p, 15s) != std::optional<int>(0)) return std::string("error");
    std::string text = read_file(state);
    return text.substr(0, text.find('\n'));
  };
  ASSERT_EQ(window_state(), "mapped");
  const pid_t closer = spawn({"/usr/bin/python3", x11_window.string(), display, "Kestrova", "close"},
                             {"XAUTHORITY=" + xauthority}, tmp.path() / "close.log");
  ASSERT_EQ(wait_exit(closer, 15s), std::optional<int>(0)) << read_file(tmp.path() / "close.log");
  EXPECT_TRUE(wait_for([&] { return window_state() == "unmapped"; }, 10s)) << read_file(out);
  EXPECT_FALSE(wait_exit(xvfb, 0ms).has_value()) << "closing the window ended the application";

  // A second launch with a deep link hands it over and ends at once, without the library (its
  // own library directory is never created); the running instance shows its window again.
  const fs::path second_library = tmp.path() / "never-created";
  const pid_t second = spawn({kestrova.string(), "kestrova://asset/x"},
                             {"XDG_RUNTIME_DIR=" + runtime.string(), "KESTROVA_APP_DATA_DIR=" + second_library.string(),
                              "XDG_DATA_HOME=" + data.string(), "DISPLAY"},
                             tmp.path() / "second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 15s), std::optional<int>(0)) << read_file(tmp.path() / "second.log");
  EXPECT_FALSE(fs::exists(second_library));
  EXPECT_TRUE(wait_for([&] { return read_file(out).find("Received deep links: kestrova://asset/x") != std::string::npos; }, 10s))
      << read_file(out);
  EXPECT_TRUE(wait_for([&] { return window_state() == "mapped"; }, 10s));

  // SIGTERM takes the exit path of "Quit": shutdown, then status 0 inside the 60-second deadline.
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  const auto status = wait_exit(xvfb, 70s);
  ASSERT_TRUE(status.has_value()) << read_file(out);
  reaper.pid = -1;
  EXPECT_EQ(*status, 0) << read_file(out);
  EXPECT_LT(Clock::now() - asked, 60s);
  EXPECT_NE(read_file(out).find("Exiting with code 0"), std::string::npos) << read_file(out);
  // Nothing is left for an assistant to send its token to.
  EXPECT_FALSE(fs::exists(library / "mcp-service.json"));
}

// Turns on the window's test-only page probe (src/desktop_gtk/page_probe.h) at a socket path.
constexpr const char* kPageProbe = "KESTROVA_TEST_PAGE_PROBE";

// A library of one folder, indexed through the test host (the same back end), opened in the real
// window under Xvfb; a script of tests/support then uses it with the pointer and the keyboard.
class LibraryWindow {
 public:
  explicit LibraryWindow(const std::string& name) : tmp_(name) {
    fs::create_directories(library_);
    fs::create_directories(folder_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(artifacts_);
  }
  ~LibraryWindow() {
    if (xvfb_ > 0 && ::waitpid(xvfb_, nullptr, WNOHANG) == 0) {
      // The application outlives a killed xvfb-run, holding its ports for the next test.
      if (app_ > 0) ::kill(app_, SIGKILL);
      ::kill(xvfb_, SIGKILL);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }
  const fs::path& folder() const { return folder_; }
  const fs::path& artifacts() const { return artifacts_; }
  std::string log() const { return read_file(out_); }

  const fs::path& library() const { return library_; }
  const fs::path& scratch() const { return tmp_.path(); }
  pid_t application() const { return app_; }
  // Environment entries of the window's process beyond its own ("NAME=value"), taking the place
  // of its own of the same name (a bare NAME unsets it).
  void add_environment(std::string entry) { extra_env_.push_back(std::move(entry)); }
  void set_environment(std::vector<std::string> entries) { extra_env_ = std::move(entries); }
  // The window runs on a session bus of its own with its accessibility bridge on, and the scripts
  // it drives can read its native windows' texts through the accessibility bus (AT-SPI).
  void use_accessibility() { accessible_ = true; }
  // The folder is given an empty collection of this name when it is first indexed.
  void add_collection(std::string name) { collection_ = std::move(name); }
  // The folder is added under this name (without one its card shows its path).
  void name_folder(std::string name) { folder_name_ = std::move(name); }

  // Indexes the folder until it lists `images` and `videos` (the first time only), then opens the
  // window on the library in the system language `language`.
  testing::AssertionResult open(int images, int videos, const std::string& language = "en") {
    const auto xvfb_run = find_program("xvfb-run");
    const fs::path kestrova = kestrova::test::bin_dir() / "kestrova";
    const fs::path test_host = kestrova::test::bin_dir() / "kestrova_test_host";
    if (!xvfb_run || !fs::exists(kestrova) || !fs::exists(test_host)) return testing::AssertionFailure() << "missing programs";
    if (!prepared_) {
      std::vector<std::string> prepare_argv = {"/usr/bin/python3", (support_ / "prepare_library.py").string(),
                                               test_host.string(), library_.string(), tmp_.path().string(),
                                               folder_.string(), std::to_string(images), std::to_string(videos)};
      if (!collection_.empty()) prepare_argv.push_back(collection_);
      if (!folder_name_.empty()) prepare_argv.insert(prepare_argv.end(), {"--name", folder_name_});
      const pid_t prepare = spawn(prepare_argv, {}, tmp_.path() / "prepare.log");
      // A large folder takes the indexer about a tenth of a second a picture on a loaded machine.
      const auto indexing = 150s + std::chrono::milliseconds(100) * (images + videos);
      if (prepare <= 0 || wait_exit(prepare, indexing) != std::optional<int>(0)) {
        return testing::AssertionFailure() << read_file(tmp_.path() / "prepare.log");
      }
      prepared_ = true;
    }
    out_ = tmp_.path() / ("window-" + language + ".log");
    // The player's plugin registry lives in the user's cache and is built once, by the first video
    // ever played; a fresh home would rebuild it in every window (about 1.5 s of the first video's
    // wait). One registry for all window tests of the build tree, as a user's machine keeps it.
    const std::vector<std::string> env = {
        "GST_REGISTRY=" + (artifacts_ / "gstreamer-registry.bin").string(),
        "KESTROVA_APP_DATA_DIR=" + library_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
        "XDG_DATA_HOME=" + (tmp_.path() / "xdg-data").string(), "XDG_CONFIG_HOME=" + (tmp_.path() / "xdg-config").string(),
        "HOME=" + (tmp_.path() / "home").string(), "KESTROVA_UPDATE_FEED_URL=http://127.0.0.1:9/latest.json",
        "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE=1", "LANGUAGE=" + language, "LC_ALL=C.UTF-8",
        std::string(kPageProbe) + "=" + probe_.string()};
    std::vector<std::string> environment;
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (const std::string& entry : env) {
      if (std::none_of(extra_env_.begin(), extra_env_.end(), [&](const std::string& x) { return name_of(x) == name_of(entry); })) {
        environment.push_back(entry);
      }
    }
    environment.insert(environment.end(), extra_env_.begin(), extra_env_.end());
    const auto dbus_run_session = find_program("dbus-run-session");
    if (accessible_) {
      if (!dbus_run_session) return testing::AssertionFailure() << "dbus-run-session is not installed";
      for (std::string& entry : environment) {
        if (name_of(entry) == "NO_AT_BRIDGE") entry = "NO_AT_BRIDGE";  // unset: GTK loads its bridge
      }
    }
    const fs::path info = tmp_.path() / "display.txt";
    const std::string script = "echo \"$DISPLAY $XAUTHORITY $$ ${DBUS_SESSION_BUS_ADDRESS:--}\" > '" + info.string() +
                               "'; exec '" + kestrova.string() + "'";
    std::vector<std::string> argv = {xvfb_run->string(), "-a", "-s", "-screen 0 1280x1024x24"};
    if (accessible_) argv.insert(argv.end(), {dbus_run_session->string(), "--"});
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    xvfb_ = spawn(argv, environment, out_);
    if (xvfb_ <= 0) return testing::AssertionFailure() << "xvfb-run did not start";
    if (!wait_for([&] { return log().find("Main window loaded kestrova-app://localhost/") != std::string::npos; }, 45s)) {
      return testing::AssertionFailure() << log();
    }
    std::istringstream in(read_file(info));
    in >> display_ >> xauthority_ >> app_ >> session_bus_;
    if (app_ <= 0) return testing::AssertionFailure() << "no application process";
    return testing::AssertionSuccess();
  }

  // Runs `script` ARGS... against the window; its standard output, or a failure.
  testing::AssertionResult drive(const std::string& script, const std::vector<std::string>& args, std::string& output) {
    std::vector<std::string> argv = {"/usr/bin/python3", (support_ / script).string(), display_};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path printed = tmp_.path() / (script + ".out");
    fs::remove(printed);  // a second run of the same script prints afresh
    std::vector<std::string> env = {"XAUTHORITY=" + xauthority_, std::string(kPageProbe) + "=" + probe_.string()};
    if (accessible_) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus_);
    const pid_t driver = spawn(argv, env, printed);
    if (driver <= 0 || wait_exit(driver, 150s) != std::optional<int>(0)) {
      return testing::AssertionFailure() << read_file(printed) << log();
    }
    output = read_file(printed);
    return testing::AssertionSuccess();
  }

  // Ends the application as the session's end would.
  testing::AssertionResult quit() {
    if (::kill(app_, SIGTERM) != 0 || !wait_exit(xvfb_, 70s).has_value()) return testing::AssertionFailure() << log();
    xvfb_ = -1;
    return testing::AssertionSuccess();
  }

 private:
  kestrova::test::TempDir tmp_;
  fs::path library_ = tmp_.path() / "library";
  fs::path folder_ = tmp_.path() / "home" / "Media";
  fs::path runtime_ = tmp_.path() / "run";
  fs::path out_ = tmp_.path() / "window.log";
  // Where the window answers the scripts' questions about its page (tests/support/page_probe.py).
  fs::path probe_ = tmp_.path() / "page-probe.sock";
  fs::path support_ = kestrova::test::source_dir() / "tests" / "support";
  fs::path artifacts_ = kestrova::test::bin_dir().parent_path() / "test-artifacts";
  std::string display_, xauthority_, session_bus_;
  pid_t xvfb_ = -1;
  pid_t app_ = -1;
  bool prepared_ = false;
  std::vector<std::string> extra_env_;
  std::string collection_;
  std::string folder_name_;
  bool accessible_ = false;
};

// The lines of a window's output in which GTK, GDK or GLib report a fault of the application's
// own calls (a critical assertion, or a warning such as a menu popped up without an event).
// The "key value" lines a window script printed. A key of several words ends at the last space
// (`KeyEnds::AtLastSpace`), a one-word key at the first, so that its value may hold spaces.
enum class KeyEnds { AtFirstSpace, AtLastSpace };
std::map<std::string, std::string> facts_said(const std::string& said, KeyEnds key_ends) {
  std::map<std::string, std::string> facts;
  std::istringstream lines(said);
  std::string line;
  while (std::getline(lines, line)) {
    const auto cut = key_ends == KeyEnds::AtLastSpace ? line.rfind(' ') : line.find(' ');
    if (cut != std::string::npos) facts[line.substr(0, cut)] = line.substr(cut + 1);
  }
  return facts;
}

std::string toolkit_complaints(const std::string& output) {
  std::string found;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // A library logging without a domain of its own (the web engine's API checks among them)
    // writes its critical warning as "(program:pid): CRITICAL **".
    if (line.find("): CRITICAL **") != std::string::npos) {
      found += line + "\n";
      continue;
    }
    for (const char* domain : {"Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO", "Pango", "GdkPixbuf"}) {
      if (line.find(std::string(domain) + "-CRITICAL") != std::string::npos ||
          line.find(std::string(domain) + "-WARNING") != std::string::npos) {
        found += line + "\n";
        break;
      }
    }
  }
  return found;
}

// The inodes of the TCP sockets listening on this machine.
std::set<std::string> listening_socket_inodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      if (f.size() > 9 && f[3] == "0A") inodes.insert(f[9]);
    }
  }
  return inodes;
}

// Every process below `root`, found through each process's parent.
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1 && parent.contains(up); up = parent[up]) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The descriptors of `pid` that belong to the application rather than to the child: its log
// files, any listening socket and the `also` targets ("pipe:[inode]"). Each as "fd -> target".
std::vector<std::string> inherited_descriptors(pid_t pid, const std::set<std::string>& listening,
                                               const std::set<std::string>& also = {}) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string fd = entry.path().filename().string();
    if (fd == "0" || fd == "1" || fd == "2") continue;  // standard output is the test's log file
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    const bool log_file = target.ends_with(".log");
    const bool listener = target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9));
    if (log_file || listener || also.contains(target)) found.push_back(fd + " -> " + target);
  }
  return found;
}

// The videos of a phone (H.264 with AAC sound in MP4) and of a screen recorder (VP9 in WebM), played
// in the window as a user plays them: the folder's gallery, the "Videos" tab, a double-click on
// the tile and the player's play button. Each picture must be drawn at the video's size and move.
TEST(DesktopWindowTest, PlaysH264AndVp9VideosInTheVideoViewer) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  LibraryWindow window("kestrova-window-video");
  const fs::path& videos = window.folder();
  // Magenta with a white square crossing it, so the screen shows where the picture is and that it moves.
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "color=c=0xff00ff:s=640x360:r=25:d=8", "-f", "lavfi",
                                            "-i", "color=c=white:s=60x60:r=25:d=8"};
  const std::string moving = "[0][1]overlay=x='mod(t*150,580)':y=150";
  std::vector<std::string> mp4 = picture;
  for (const std::string& a : {std::string("-f"), std::string("lavfi"), std::string("-i"), std::string("sine=frequency=440:duration=8"),
                               std::string("-filter_complex"), moving, std::string("-c:v"), std::string("libx264"),
                               std::string("-pix_fmt"), std::string("yuv420p"), std::string("-c:a"), std::string("aac"),
                               std::string("-t"), std::string("8"), (videos / "phone-clip.mp4").string()}) {
    mp4.push_back(a);
  }
  kestrova::test::run_ffmpeg(mp4);
  std::vector<std::string> webm = picture;
  for (const std::string& a : {std::string("-filter_complex"), moving, std::string("-c:v"), std::string("libvpx-vp9"),
                               std::string("-b:v"), std::string("200k"), std::string("-deadline"), std::string("realtime"),
                               std::string("-t"), std::string("8"), (videos / "screen-clip.webm").string()}) {
    webm.push_back(a);
  }
  kestrova::test::run_ffmpeg(webm);
  ASSERT_TRUE(window.open(0, 2));

  const fs::path artifacts = window.artifacts();
  std::string played;
  ASSERT_TRUE(window.drive("window_player.py", {"2", (artifacts / "window-video").string()}, played));
  std::istringstream lines(played);
  std::string word;
  int seen = 0;
  while (lines >> word) {
    if (word == "first") {
      int index = -1, first_ms = -1;
      lines >> index >> first_ms;
      std::cout << "[ MEASURED ] first picture of 640 x 360 video " << index << " " << first_ms << " ms after the double-click\n";
      continue;
    }
    if (word != "video") continue;
    int index = -1, width = 0, height = 0, before = -1, after = -1;
    lines >> index >> width >> height >> before >> after;
    SCOPED_TRACE("video " + std::to_string(index) + "; see " + (artifacts / ("window-video-" + std::to_string(index) + ".png")).string());
    ++seen;
    // Drawn at its own 640 x 360 (the screen is sampled every second pixel).
    EXPECT_NEAR(width, 640, 4) << window.log();
    EXPECT_NEAR(height, 360, 4);
    // The square moves 150 pixels a second: the time advances while the user watches.
    EXPECT_GE(before, 0);
    EXPECT_GE(after, 0);
    EXPECT_GT(std::abs(after - before), 40) << "the picture stands still";
  }
  EXPECT_EQ(seen, 2) << played;
  EXPECT_EQ(window.log().find("[video_playback]"), std::string::npos) << window.log();
  EXPECT_TRUE(window.quit());
}

// The player is started ahead of the first video only for a library whose page lists one: from
// the home page of a folder holding a clip, and never for a folder of pictures alone (the started
// player holds some 45 MB of the web process that nothing would use). The quiet home page is
// watched for twice as long as the page once waited before starting it.
TEST(DesktopWindowTest, StartsTheVideoPlayerAheadOnlyForALibraryThatListsAVideo) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  constexpr std::string_view kStarted = "Starting the video player ahead of the first video";
  {
    LibraryWindow window("kestrova-window-warmup-video");
    kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "1",
                                (window.folder() / "photo.jpg").string()});
    kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                                "-pix_fmt", "yuv420p", (window.folder() / "clip.mp4").string()});
    ASSERT_TRUE(window.open(1, 1));
    EXPECT_TRUE(wait_for([&] { return window.log().find(kStarted) != std::string::npos; }, 30s)) << window.log();
    EXPECT_TRUE(window.quit());
    EXPECT_EQ(toolkit_complaints(window.log()), "");
  }
  LibraryWindow window("kestrova-window-warmup-pictures");
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "2", "-q:v", "5",
                              (window.folder() / "photo-%d.jpg").string()});
  ASSERT_TRUE(window.open(2, 0));
  EXPECT_FALSE(wait_for([&] { return window.log().find(kStarted) != std::string::npos; }, 4s)) << window.log();
  EXPECT_TRUE(window.quit());
  EXPECT_EQ(toolkit_complaints(window.log()), "");
}

// A phone's 1080p H.264 clip, the size most phones record: the viewer draws it fitted to the window
// and it plays. Prints how long after the double-click its first picture was drawn.
TEST(DesktopWindowTest, OpensA1080pH264ClipAndPrintsTheTimeToItsFirstPicture) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  LibraryWindow window("kestrova-window-1080p");
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xff00ff:s=1920x1080:r=30:d=6", "-f", "lavfi", "-i",
                              "color=c=white:s=180x180:r=30:d=6", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                              "-filter_complex", "[0][1]overlay=x='mod(t*450,1740)':y=450", "-c:v", "libx264",
                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "6", (window.folder() / "phone-1080p.mp4").string()});
  ASSERT_TRUE(window.open(0, 1));
  const std::string prefix = (window.artifacts() / "window-video-1080p").string();
  std::string played;
  ASSERT_TRUE(window.drive("window_player.py", {"1", prefix, "large"}, played));
  // Opened twice: the session's first video also waits for the player to start.
  std::istringstream lines(played);
  std::string word;
  int first_ms[2] = {-1, -1};
  int home_ms = -1, gallery_ms = -1;
  int seen = 0;
  while (lines >> word) {
    int index = -1;
    if (word == "home") lines >> home_ms;
    if (word == "gallery") lines >> gallery_ms;
    if (word == "first") {
      int ms = -1;
      lines >> index >> ms;
      if (index == 0 || index == 1) first_ms[index] = ms;
    }
    if (word != "video") continue;
    int width = 0, height = 0, before = -1, after = -1;
    lines >> index >> width >> height >> before >> after;
    SCOPED_TRACE("opening " + std::to_string(index) + "; see " + prefix + "-" + std::to_string(index) + ".png");
    ++seen;
    ASSERT_GT(height, 100) << played << window.log();
    EXPECT_GT(width, height) << played;
    EXPECT_GE(before, 0);
    EXPECT_GE(after, 0);
    EXPECT_GT(std::abs(after - before), 40) << "the picture stands still";
  }
  EXPECT_EQ(seen, 2) << played;
  EXPECT_GE(first_ms[0], 0) << played;
  EXPECT_GE(first_ms[1], 0) << played;
  std::cout << "[ MEASURED ] first picture of a 1080p H.264 clip " << first_ms[0]
            << " ms after the double-click (first video of the session), " << first_ms[1] << " ms (opened again)\n";
  std::cout << "[ MEASURED ] home page's folder card " << home_ms << " ms after the page loaded, the gallery's tiles "
            << gallery_ms << " ms after the card's click\n";
  RecordProperty("first_picture_ms", first_ms[0]);
  RecordProperty("first_picture_again_ms", first_ms[1]);
  EXPECT_EQ(window.log().find("[video_playback]"), std::string::npos) << window.log();
  EXPECT_TRUE(window.quit());
}

// Writes a picture of one colour and `size` ("480x360") as PNG at `png` and as HEIC at `heic`;
// false when vips cannot write HEIC here.
bool write_one_colour_heic(const fs::path& png, const std::string& colour, const std::string& size, const fs::path& heic) {
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":size=" + size, "-frames:v", "1", png.string()});
  return kestrova::test::run_program({"vips", "copy", png.string(), heic.string()}) == 0;
}

// Pictures the web view cannot decode itself, a phone's HEIC and a scanner's TIFF, open in the
// window's image viewer as a user opens them, drawn whole at their own size.
TEST(DesktopWindowTest, ShowsHeicAndTiffPicturesInTheImageViewer) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!find_program("vips")) GTEST_SKIP() << "vips is not installed";
  LibraryWindow window("kestrova-window-pictures");
  const fs::path png = window.folder().parent_path() / "magenta.png";
  if (!write_one_colour_heic(png, "0xff00ff", "480x360", window.folder() / "phone.heic")) {
    GTEST_SKIP() << "vips cannot write HEIC here";
  }
  kestrova::test::run_ffmpeg({"-i", png.string(), (window.folder() / "scan.tif").string()});

  // Right to left as well: the tiles and the viewer are mirrored, the pictures are not.
  for (const std::string language : {"en", "ar"}) {
    SCOPED_TRACE("language " + language);
    ASSERT_TRUE(window.open(2, 0, language));
    const std::string prefix = (window.artifacts() / ("window-picture-" + language)).string();
    std::string shown;
    ASSERT_TRUE(window.drive("window_viewer.py", {"2", prefix, language == "ar" ? "rtl" : "ltr"}, shown));
    std::istringstream lines(shown);
    std::string word;
    int seen = 0;
    while (lines >> word) {
      if (word != "picture") continue;
      int index = -1, width = 0, height = 0;
      lines >> index >> width >> height;
      SCOPED_TRACE("picture " + std::to_string(index) + "; see " + prefix + "-" + std::to_string(index) + ".png");
      ++seen;
      EXPECT_NEAR(width, 480, 4) << window.log();
      EXPECT_NEAR(height, 360, 4);
    }
    EXPECT_EQ(seen, 2) << shown;
    EXPECT_EQ(window.log().find("[image_viewer]"), std::string::npos) << window.log();
    EXPECT_TRUE(window.quit());
  }
}

// Every native service the page calls in the window, used through the page as a user uses it: a
// tile's context menu (favourite, copy, open in the default application, a new collection named
// in the picker and created with Enter, dismissed), the collection's row opened with Tab and
// Enter, a collection item's menu (removed from the collection), the deletion's yes/no question,
// declined and then accepted by a click on its button, and the home page's folder picker. In
// Arabic the question is mirrored: "Yes" is the button on the left. The web view's own menu stays
// away where the page has none, but a text field keeps its editing menu. The default application is a stand-in that writes down what it was asked to open. Any
// complaint of GTK about the application's calls fails the test.
// The web view's processes are started by the toolkit, not by the application: what they hold of
// the application's own (its logs, the media stream's listener) can only be kept from them by
// close-on-exec.
// So is a descriptor the application itself inherited without close-on-exec (a pipe of the shell
// that started it).
TEST(DesktopWindowTest, TheWebViewsProcessesHoldNoneOfTheApplicationsDescriptors) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  int shells_pipe[2];
  ASSERT_EQ(::pipe(shells_pipe), 0);  // no close-on-exec: it reaches the application
  struct stat pipe_info {};
  ASSERT_EQ(::fstat(shells_pipe[0], &pipe_info), 0);
  const std::string pipe_target = fmt::format("pipe:[{}]", pipe_info.st_ino);
  struct PipeCloser {
    int* fds;
    ~PipeCloser() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } close_pipe{shells_pipe};
  LibraryWindow window("kestrova-window-descriptors");
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x3070c0:size=320x240", "-frames:v", "1",
                              (window.folder() / "picture.jpg").string()});
  ASSERT_TRUE(window.open(1, 0));
  std::vector<pid_t> children;
  ASSERT_TRUE(wait_for([&] {
    children = descendants_of(window.application());
    int web = 0;
    for (pid_t pid : children) web += read_file(fmt::format("/proc/{}/comm", pid)).starts_with("WebKit");
    return web >= 2;
  }, 30s)) << "the web view's processes did not start";
  const std::set<std::string> listening = listening_socket_inodes();
  // The application holds all three kinds, so the check below looks at the right things.
  const auto own = inherited_descriptors(window.application(), listening, {pipe_target});
  EXPECT_FALSE(own.empty());
  EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& d) { return d.ends_with(pipe_target); }))
      << "the application was not started holding the pipe";
  for (pid_t pid : children) {
    const std::string name = read_file(fmt::format("/proc/{}/comm", pid));
    std::string held;
    for (const std::string& d : inherited_descriptors(pid, listening, {pipe_target})) held += d + "\n";
    EXPECT_EQ(held, "") << pid << " " << name;
  }
  EXPECT_TRUE(window.quit());
  EXPECT_EQ(toolkit_complaints(window.log()), "");
}

TEST(DesktopWindowTest, UsesTheNativeMenuConfirmationClipboardAndOpenerThroughThePage) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  for (const std::string language : {"en", "ar"}) {
    SCOPED_TRACE("language " + language);
    LibraryWindow window("kestrova-window-services-" + language);
    const std::vector<std::string> shades = {"0xff00ff", "0xf000f0", "0xe400e4"};
    for (std::size_t i = 0; i < shades.size(); ++i) {
      kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=" + shades[i] + ":size=320x240", "-frames:v", "1",
                                  (window.folder() / ("picture-" + std::to_string(i) + ".jpg")).string()});
    }
    fs::create_directories(window.scratch() / "picked");
    const fs::path stand_in = window.scratch() / "bin";
    const fs::path opened = window.scratch() / "opened.txt";
    const fs::path inherited = window.scratch() / "inherited.txt";
    fs::create_directories(stand_in);
    {
      std::ofstream script(stand_in / "xdg-open");
      // It writes down the descriptors it was started with, then the target it was handed.
      script << "#!/usr/bin/python3\nimport os, sys\nfds = f'/proc/{os.getpid()}/fd'\nheld = []\n"
             << "for fd in os.listdir(fds):\n    try:\n        held.append(fd + ' -> ' + os.readlink(fds + '/' + fd))\n"
             << "    except OSError:\n        pass\n"
             << "open('" << inherited.string() << "', 'w').write(''.join(h + '\\n' for h in held))\n"
             << "open('" << opened.string() << ".part', 'w').write(sys.argv[1])\n"
             << "os.rename('" << opened.string() << ".part', '" << opened.string() << "')\n";
    }
    fs::permissions(stand_in / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    window.add_environment("PATH=" + stand_in.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // The system speaks English and the user picks Arabic in the settings: the toolkit itself
    // stays left to right, so only the page's own direction can mirror the question.
    ASSERT_TRUE(window.open(3, 0, "en"));

    const std::string prefix = (window.artifacts() / ("window-services-" + language)).string();
    std::string said;
    ASSERT_TRUE(window.drive("window_services.py",
                             {prefix, (window.library() / "data.db").string(), opened.string(),
                              (window.scratch() / "picked").string(), language},
                             said));
    std::map<std::string, std::string> facts = facts_said(said, KeyEnds::AtLastSpace);
    SCOPED_TRACE(said + "\nscreenshots: " + prefix + "-*.png");
    // The picture menu opens with all twelve of its items, each time it is asked for, its rows
    // lined up on the reading direction's side.
    const bool rtl = language == "ar";
    std::vector<std::string> menus = {"menu-favourite", "menu-delete-declined", "menu-delete-accepted", "menu-collection"};
    if (!rtl) menus.insert(menus.end(), {"menu-copy", "menu-open", "menu-dismiss"});
    for (const std::string& step : menus) {
      EXPECT_EQ(facts["menu " + step], "12") << step;
      EXPECT_EQ(facts["menu-align " + step], rtl ? "right" : "left") << step;
    }
    EXPECT_EQ(facts["favourites"], "1");
    // In Arabic "Yes" is the question's left button: a left-to-right question would be declined.
    EXPECT_EQ(facts["confirm confirm-declined"], "1");
    EXPECT_EQ(facts["pictures declined"], "3");
    EXPECT_EQ(facts["confirm confirm-accepted"], "1");
    EXPECT_EQ(facts["pictures accepted"], "2");
    EXPECT_EQ(facts["collection"], "1") << "no collection item after creating one from the menu";
    EXPECT_EQ(facts["collection-row-focus"], "1");
    EXPECT_EQ(facts["menu menu-collection-item"], "5");
    EXPECT_EQ(facts["menu-align menu-collection-item"], rtl ? "right" : "left");
    EXPECT_EQ(facts["collection-after"], "0");
    if (!rtl) {
      EXPECT_EQ(facts["clipboard 320"], "240");
      EXPECT_EQ(fs::path(facts["opened"]).parent_path(), window.folder());
      // It starts with standard input, output and error only (beside the listing it reads them
      // through, and its own script).
      std::istringstream listed(read_file(inherited));
      std::string held;
      for (std::string entry; std::getline(listed, entry);) {
        const auto arrow = entry.find(" -> ");
        const std::string fd = entry.substr(0, arrow), target = entry.substr(arrow + 4);
        const bool own = target.starts_with("/proc/") || target == (stand_in / "xdg-open").string();
        if (fd != "0" && fd != "1" && fd != "2" && !own) held += entry + "\n";
      }
      EXPECT_NE(read_file(inherited), "");
      EXPECT_EQ(held, "") << "the default application inherited these";
      EXPECT_EQ(facts["dismissed"], "1");
      EXPECT_EQ(facts["page-menu"], "0") << "the web view's own menu opened where the page has none";
      EXPECT_EQ(facts["field-menu"], "1") << "a text field lost its editing menu";
      EXPECT_EQ(facts["picker"], "1");
      EXPECT_EQ(facts["folders"], "2");
    }
    EXPECT_TRUE(window.quit());
    EXPECT_EQ(toolkit_complaints(window.log()), "");
  }
}

// The gallery's grid follows the scroll keys for as long as they are pressed, after a click in the
// gap at a row's edge (the rows come and go as the grid scrolls), and a range of dates typed in
// the interface language's form is applied. In English and German, the system's language; any
// complaint of GTK, or an error display, fails the test.
TEST(DesktopWindowTest, ScrollsTheGalleryWithTheKeysAndTakesTypedDates) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  constexpr int kPictures = 90;
  LibraryWindow window("kestrova-window-keys");
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", std::to_string(kPictures),
                              "-q:v", "5", (window.folder() / "photo-%03d.jpg").string()});
  const std::map<std::string, std::string> typed = {{"en", "1/1/2000 12/31/2001"}, {"de", "1.1.2000 31.12.2001"}};
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE("language " + language);
    ASSERT_TRUE(window.open(kPictures, 0, language));
    const std::string prefix = (window.artifacts() / ("window-keys-" + language)).string();
    std::string said;
    ASSERT_TRUE(window.drive("window_keys_dates.py", {prefix, std::to_string(kPictures), language}, said));
    std::map<std::string, std::string> facts = facts_said(said, KeyEnds::AtFirstSpace);
    SCOPED_TRACE(said + "\nscreenshots: " + prefix + "-*.png");
    std::istringstream pagedown(facts["pagedown"]);
    int presses = 0, seen = 0;
    pagedown >> presses >> seen;
    EXPECT_EQ(seen, kPictures) << "PageDown did not bring every picture into view";
    EXPECT_GE(presses, 3) << "the folder should fill several views";
    EXPECT_EQ(facts["focus-click"], "1");
    EXPECT_EQ(facts["focus"], "1");
    EXPECT_EQ(facts["home"], "1");
    EXPECT_EQ(facts["end"], "1");
    EXPECT_GT(std::stoi(facts["arrow-up"]), 0);
    EXPECT_EQ(facts["arrow-down"], facts["arrow-up"]);
    EXPECT_EQ(facts["typed"], typed.at(language));
    EXPECT_EQ(facts["filtered"], "0") << "the typed range was not applied";
    EXPECT_GE(std::stoi(facts["refiltered"]), 3);
    EXPECT_EQ(facts["calendar-clear"], "1");
    // The screen shows what the page says: the emptied grid, the calendar with its day marked.
    EXPECT_EQ(facts["drawn-dates-applied"], "1");
    EXPECT_EQ(facts["drawn-calendar"], "1");
    EXPECT_EQ(facts["error-display"], "0");
    EXPECT_TRUE(window.quit());
    EXPECT_EQ(toolkit_complaints(window.log()), "");
  }
}

// The gallery of a folder of 3,000 pictures lists what the user applied, never what they are
// still typing: a range of dates typed without "Apply Filters" (and a search text without Enter)
// leaves End loading the rest of the folder. Search takes every letter typed while pages load;
// Videos and back to Images finds the grid where the user left it. The start date's calendar
// closes on Escape (the focus back in its field) and on a click elsewhere; "Apply Filters" with a
// start date that names no day says so under that field and applies nothing, and eight digits
// typed without separators are read as the day they name. The groups page counts the 3,000
// ungrouped pictures with the figure grouped as each language does (English, German, Russian),
// and Enter opens their row.
TEST(DesktopWindowTest, ListsWhatWasAppliedAndKeepsTheUsersPlaceAndTyping) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  constexpr int kPictures = 3000;
  LibraryWindow window("kestrova-window-query");
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x72:rate=25", "-frames:v", std::to_string(kPictures),
                              "-q:v", "8", (window.folder() / "photo-%04d.jpg").string()});
  ASSERT_TRUE(window.open(kPictures, 0));
  const std::string prefix = (window.artifacts() / "window-query").string();
  std::string said;
  ASSERT_TRUE(window.drive("window_gallery_query.py", {prefix, std::to_string(kPictures)}, said));
  std::map<std::string, std::string> facts = facts_said(said, KeyEnds::AtFirstSpace);
  SCOPED_TRACE(said + "\nscreenshots: " + prefix + "-*.png");
  EXPECT_GT(std::stoi(facts["place-before"]), 0);
  EXPECT_EQ(facts["place-kept"], "1") << "back on Images, the grid was not where the user left it";
  EXPECT_EQ(facts["typed-search"], "sunsetbeach") << "letters typed while pages loaded were dropped";
  EXPECT_GT(std::stoi(facts["busy-letters"]), 0) << "no letter was typed while a page loaded";
  EXPECT_EQ(facts["loaded"], std::to_string(kPictures)) << "End stopped before the end of the applied list";
  EXPECT_EQ(facts["still-typed"], "1");
  EXPECT_EQ(facts["calendar-escape"], "1");
  EXPECT_EQ(facts["calendar-focus"], "1");
  EXPECT_EQ(facts["calendar-outside"], "1");
  EXPECT_EQ(facts["refused"], "1") << "the unreadable start date was not named";
  EXPECT_GT(std::stoi(facts["refused-tiles"]), 0) << "a refused range was applied";
  EXPECT_EQ(facts["applied-eight-digits"], "1");
  EXPECT_EQ(facts["ungrouped-count"], "3,000 images");
  EXPECT_EQ(facts["row-enter"], "1") << "Enter on the ungrouped row did not open it";
  EXPECT_EQ(facts["error-display"], "0");
  EXPECT_TRUE(window.quit());
  EXPECT_EQ(toolkit_complaints(window.log()), "");

  // The same count as German and Russian group their figures (Russian's no-break space reads as a
  // space through the probe).
  const std::map<std::string, std::string> counted = {{"de", "3.000 Bilder"}, {"ru", "3 000 изображений"}};
  for (const auto& [language, expected] : counted) {
    SCOPED_TRACE("language " + language);
    ASSERT_TRUE(window.open(kPictures, 0, language));
    const std::string shown = (window.artifacts() / ("window-query-" + language)).string();
    std::string read;
    ASSERT_TRUE(window.drive("window_group_counts.py", {shown, language}, read));
    EXPECT_EQ(read, "ungrouped-count " + expected + "\n") << "see " << shown << "-groups.png";
    EXPECT_TRUE(window.quit());
  }
}

// In Arabic the folder card's Latin name lines up on the right with its counts, and the viewer's
// Left key shows the next picture, as its "Next" button sits on the left; in Japanese the
// deletion's native question wraps only between phrases, as the page does, never inside a word.
// English, the left-to-right reference, has the name on the left and Right for the next picture.
TEST(DesktopWindowTest, MirrorsTheViewerKeysAndWrapsTheNativeQuestionByPhrases) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  LibraryWindow window("kestrova-window-texts");
  window.use_accessibility();
  // A short Latin name above its longer path.
  window.name_folder("Media");
  for (std::size_t i = 0; i < 3; ++i) {
    kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xff00ff:size=320x240", "-frames:v", "1",
                                (window.folder() / ("picture-" + std::to_string(i) + ".jpg")).string()});
  }
  for (const std::string language : {"en", "ar", "ja"}) {
    SCOPED_TRACE("language " + language);
    ASSERT_TRUE(window.open(3, 0, language));
    const std::string prefix = (window.artifacts() / ("window-texts-" + language)).string();
    std::string said;
    ASSERT_TRUE(window.drive("window_keys_texts.py", {prefix, language}, said));
    std::map<std::string, std::string> facts = facts_said(said, KeyEnds::AtFirstSpace);
    SCOPED_TRACE(said + "\nscreenshots: " + prefix + "-*.png");
    const bool rtl = language == "ar";
    EXPECT_EQ(facts["name-side"], rtl ? "right" : "left");
    EXPECT_EQ(facts["next-side"], rtl ? "left" : "right");
    EXPECT_EQ(facts["next-key"], rtl ? "Left" : "Right") << "the arrow key and the Next button point different ways";
    EXPECT_GE(std::stoi(facts["question-lines"]), 2) << "the question was not read";
    if (language == "ja") {
      EXPECT_EQ(facts["question-broken"], "0") << "the question wraps inside a phrase";
    }
    EXPECT_TRUE(window.quit());
    EXPECT_EQ(toolkit_complaints(window.log()), "");
  }
}

// The window's native parts speak the interface language and follow its direction, whatever the
// system's locale: a tile's menu and the text field's editing menu open on the reading
// direction's side of the pointer with their texts lined up on it, every line of the deletion's
// question lines up on that side too (file names and the size line among them), and the
// add-folder chooser is GTK's own in the interface language (looked at in its screenshots).
// English and Arabic as the system's language; German picked on a Russian system, and on a
// Japanese one whose locale is not installed.
TEST(DesktopWindowTest, SpeaksTheInterfaceLanguageInItsNativeParts) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  LibraryWindow window("kestrova-window-language");
  window.use_accessibility();
  for (std::size_t i = 0; i < 3; ++i) {
    kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xff00ff:size=320x240", "-frames:v", "1",
                                (window.folder() / ("picture-" + std::to_string(i) + ".jpg")).string()});
  }
  struct Run {
    std::string name, system, interface;
    std::vector<std::string> environment;
  };
  const Run runs[] = {
      {"en", "en", "en", {}},
      {"ar", "ar", "ar", {}},
      {"de-on-ru", "ru", "de", {}},
      // No Japanese locale is installed: the process starts in the C locale.
      {"de-on-ja", "ja", "de", {"LANGUAGE", "LC_ALL=ja_JP.UTF-8"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE("run " + run.name);
    window.set_environment(run.environment);
    ASSERT_TRUE(window.open(3, 0, run.system));
    const std::string prefix = (window.artifacts() / ("window-language-" + run.name)).string();
    std::string said;
    ASSERT_TRUE(window.drive("window_language.py", {prefix, run.interface, run.system}, said));
    std::map<std::string, std::string> facts = facts_said(said, KeyEnds::AtLastSpace);
    SCOPED_TRACE(said + "\nscreenshots: " + prefix + "-*.png");
    const bool rtl = run.interface == "ar";
    const std::string start = rtl ? "right" : "left";
    const std::string opens = rtl ? "left" : "right";
    EXPECT_EQ(facts["menu tile"], "12");
    EXPECT_EQ(facts["menu-align tile"], start);
    EXPECT_EQ(facts["menu-opens tile"], opens);
    // The page's own editing menu: undo, cut, copy, paste, delete, select all.
    EXPECT_EQ(facts["menu field"], "6");
    EXPECT_EQ(facts["menu-align field"], start);
    EXPECT_EQ(facts["menu-opens field"], opens);
    EXPECT_GE(std::stoi(facts["question-lines"].empty() ? "0" : facts["question-lines"]), 3);
    EXPECT_EQ(facts["question-align"], start);
    EXPECT_EQ(facts["chooser"], "1");
    // The chooser shows GTK's own words for its buttons, places and list in the interface
    // language, read through the accessibility bus, and none of them in English instead.
    EXPECT_EQ(facts["chooser-words"], "10/10") << "some of GTK's words are missing";
    EXPECT_EQ(facts["chooser-english"], "0");
    EXPECT_TRUE(window.quit());
    EXPECT_EQ(toolkit_complaints(window.log()), "");
  }
}

// Labels and sentences that long and East Asian languages used to break or overflow stay whole:
// no line of the gallery's help, a collection's export button or the settings' help breaks
// inside a word (Japanese included, which has no spaces), the export button keeps to one line,
// a long paragraph still wraps inside its column and is copied as written, the favourites page's
// "Next" keeps to one line beside "Previous", and the activity dialog's bold "Indexed" tab
// ("Проиндексировано") keeps its label inside its highlight, one line high like its neighbour.
// English's short labels give the height of one line.
TEST(DesktopWindowTest, KeepsLongAndJapaneseLabelsWhole) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  LibraryWindow window("kestrova-window-layout");
  kestrova::test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0xff00ff:size=320x240", "-frames:v", "1",
                              (window.folder() / "picture.jpg").string()});
  window.add_collection("trips");
  const std::vector<std::string> texts = {"gallery-click-help", "gallery-menu-help",  "export-button",
                                          "collection-menu-help", "settings-help", "settings-choose",
                                          "settings-backend-help", "settings-paragraph", "settings-assistants"};
  int one_line_button = 0, one_line_tab = 0;
  for (const std::string language : {"en", "de", "ru", "ja"}) {
    SCOPED_TRACE("language " + language);
    ASSERT_TRUE(window.open(1, 0, language));
    const std::string prefix = (window.artifacts() / ("window-layout-" + language)).string();
    std::string said;
    ASSERT_TRUE(window.drive("window_layout.py", {prefix, language, "trips"}, said));
    SCOPED_TRACE(said + "\nscreenshots: " + prefix + "-*.png");
    std::istringstream words(said);
    std::string word;
    int next = 0, previous = 0, text = 0, indexed = 0, recovery = 0, overflow = -1, copied = -1, copied_breaks = -1;
    struct Drawn {
      int lines = 0, broken = -1, overflows = -1;
    };
    std::map<std::string, Drawn> drawn;
    while (words >> word) {
      if (word == "paging") words >> next >> previous >> text;
      if (word == "tabs") words >> indexed >> recovery;
      if (word == "tab-overflow") words >> overflow;
      if (word == "copied") words >> copied >> copied_breaks;
      if (word == "text") {
        std::string step;
        Drawn d;
        words >> step >> d.lines >> d.broken >> d.overflows;
        drawn[step] = d;
      }
    }
    for (const std::string& step : texts) {
      ASSERT_TRUE(drawn.contains(step)) << step;
      EXPECT_EQ(drawn[step].broken, 0) << step << ": a line breaks inside a word";
      EXPECT_EQ(drawn[step].overflows, 0) << step << ": the text runs out of its box";
    }
    EXPECT_EQ(drawn["export-button"].lines, 1) << "the export button's label breaks";
    EXPECT_GE(drawn["settings-paragraph"].lines, 2) << "the long paragraph does not wrap";
    // A copy of what the page shows is the text as written: no break opportunity comes with it.
    EXPECT_EQ(copied, 1) << "the copied paragraph is not its text";
    EXPECT_EQ(copied_breaks, 0);
    ASSERT_GT(next, 0);
    if (language == "en") {
      one_line_button = next;
      one_line_tab = recovery;
    }
    EXPECT_LE(next, one_line_button + 2) << "Next wraps onto a second line";
    EXPECT_LE(previous, one_line_button + 2) << "Previous wraps onto a second line";
    EXPECT_LE(indexed, one_line_tab + 2) << "the Indexed tab's label breaks";
    EXPECT_EQ(overflow, 0) << "the Indexed tab's label runs past its highlight";
    EXPECT_TRUE(window.quit());
    EXPECT_EQ(toolkit_complaints(window.log()), "");
  }
}

// A phone's 12-megapixel HEIC takes the window a second or more to convert and decode: the
// viewer shows its loading tile from the double-click until the picture is drawn, never an
// empty dimmed screen in between.
TEST(DesktopWindowTest, ShowsTheLoadingTileUntilAPhoneHeicIsDrawn) {
  if (!find_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!find_program("vips")) GTEST_SKIP() << "vips is not installed";
  LibraryWindow window("kestrova-window-loading");
  if (!write_one_colour_heic(window.folder().parent_path() / "green.png", "0x00ff00", "4032x3024",
                             window.folder() / "phone.heic")) {
    GTEST_SKIP() << "vips cannot write HEIC here";
  }
  ASSERT_TRUE(window.open(1, 0));
  const std::string prefix = (window.artifacts() / "window-loading").string();
  std::string seen;
  ASSERT_TRUE(window.drive("window_loading.py", {prefix}, seen));
  std::istringstream words(seen);
  std::string frames_word, empty_word, picture_word;
  int frames = 0, empty = -1, picture_ms = -1;
  words >> frames_word >> frames >> empty_word >> empty >> picture_word >> picture_ms;
  ASSERT_EQ(frames_word, "frames") << seen;
  SCOPED_TRACE(seen + "; see " + prefix + "-empty.png and " + prefix + "-last.png");
  EXPECT_GT(picture_ms, 0) << "the picture was never drawn";
  EXPECT_EQ(empty, 0) << "the viewer was empty before the picture came";
  std::cout << "[ MEASURED ] a 4032 x 3024 HEIC drawn " << picture_ms << " ms after the double-click (" << frames
            << " looks)\n";
  EXPECT_TRUE(window.quit());
}

}  // namespace
