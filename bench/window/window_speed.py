"""Times the real window (build/bin/kestrova under Xvfb, 1100 x 800) on a library of 100,000
distinct 160 x 120 JPEGs, the way a user meets it, beside feh showing the same pictures in the same
run, and reads the memory of the window's processes as the gallery is scrolled deeper.

usage: /usr/bin/python3 bench/window/window_speed.py [--build build] [--cache DIR] [--count 100000]
The pictures and the indexed library are made once in DIR (default /tmp/kestrova-window-bench)
and reused by later runs; each run opens a copy of the library, so every run starts alike.

"Painted" is timed from the key press, click or drag to the first screenshot in which every tile
the grid ends up showing has its picture drawn (a tile without one is an even grey); the page is
asked where the tiles are (tests/support/page_probe.py), the screen only whether they are drawn.
feh, the anchor, is timed the same way: from its start, or from the key, to the first screenshot
showing the picture. Each row is printed as median and max with the load average beside it.
Memory is read from /proc for the application and WebKit's web and network processes: what they
take together (each one's own pages, the pages of a file several of them map counted once), each
one's resident set (which counts the shared libraries in every process) and the sum of their
proportional sets (which splits shared pages with every other program on the machine)."""
import argparse
import hashlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from PIL import ImageGrab  # noqa: E402

from page_probe import PageProbe  # noqa: E402
import test_host_client  # noqa: E402
from window_player import Screen, x as xlib, xtst  # noqa: E402

WIDTH, HEIGHT = 1100, 800


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


# ---- the library -------------------------------------------------------------------------------
def make_pictures(folder, count):
    """COUNT distinct JPEGs: frames of ffmpeg's test pattern, whose moving parts and counter differ
    from frame to frame."""
    os.makedirs(folder, exist_ok=True)
    have = len([n for n in os.listdir(folder) if n.endswith(".jpg")])
    if have == count:
        return
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=25", "-frames:v", str(count), "-q:v", "5",
                    os.path.join(folder, "p%06d.jpg")], check=True)
    digests = set()
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            digests.add(hashlib.md5(f.read()).hexdigest())
    if len(digests) != count:
        sys.exit(f"the pictures are not distinct: {len(digests)} of {count}")


def index_library(build, library, scratch, folder, count):
    """Adds the folder through the test host (the same back end) and waits for its scan to end."""
    child = test_host_client.launch(os.path.join(build, "bin", "kestrova_test_host"), library, scratch)
    try:
        port, token = test_host_client.wait_for_port(child)
        ipc = test_host_client.client(port, token, timeout=120)
        started = time.monotonic()
        added = ipc("add_folder", {"folderPath": folder, "folderName": None, "toOptimize": False,
                                   "detectFaces": False, "maxSideSize": 1920})
        if not added.get("ok"):
            sys.exit(f"add_folder answered {added}")
        folder_id = added["value"]["id"]
        while True:
            queue = ipc("get_queue_status", {}).get("value") or {}
            last = ipc("list_images", {"folderId": folder_id, "offset": count - 1, "limit": 2}).get("value") or []
            if queue.get("current_operation") is None and queue.get("pending_count") == 0 and len(last) == 1:
                break
            time.sleep(2)
        print(f"library: {count} pictures indexed in {time.monotonic() - started:.0f} s", flush=True)
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()


# ---- processes and their memory ---------------------------------------------------------------
def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except OSError:
            pass
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory(pid):
    """(resident, proportional) MB of one process."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
                    values[parts[0]] = int(parts[1]) / 1024
    except OSError:
        pass
    return values.get("Rss:", 0.0), values.get("Pss:", 0.0)


def mappings(pid):
    """(private MB, {mapped file: its shared resident MB}) of one process."""
    private, shared, name = 0, {}, None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if parts and "-" in parts[0] and not parts[0].endswith(":"):
                    name = parts[5] if len(parts) > 5 and parts[5].startswith("/") else None
                elif parts and parts[0] in ("Private_Clean:", "Private_Dirty:"):
                    private += int(parts[1])
                elif parts and parts[0] in ("Shared_Clean:", "Shared_Dirty:") and name:
                    shared[name] = shared.get(name, 0) + int(parts[1])
    except OSError:
        pass
    return private / 1024, {k: v / 1024 for k, v in shared.items()}


def together(pids):
    """The MB the processes take together: each one's own pages, and a file's pages that several of
    them (or other programs) map counted once, where the sum of resident sets counts them in each."""
    total, files = 0.0, {}
    for pid in pids:
        private, shared = mappings(pid)
        total += private
        for name, mb in shared.items():
            files[name] = max(files.get(name, 0.0), mb)
    return total + sum(files.values())


def window_memory(app):
    """{"application", "web", "network"} → (rss, pss) MB, and the totals."""
    parts = {"application": memory(app)}
    for child in children(app):
        name = process_name(child)
        if "WebProcess" in name or "WebKitWebProces" in name:
            key = "web"
        elif "NetworkProcess" in name or "WebKitNetworkPr" in name:
            key = "network"
        else:
            continue
        rss, pss = memory(child)
        old = parts.get(key, (0.0, 0.0))
        parts[key] = (old[0] + rss, old[1] + pss)
    total = (sum(v[0] for v in parts.values()), sum(v[1] for v in parts.values()))
    return parts, total, together([app] + children(app))


def memory_line(label, app):
    parts, total, joint = window_memory(app)
    each = ", ".join(f"{k} {v[0]:.0f}" for k, v in parts.items())
    return (f"memory, {label}: {joint:.0f} MB together; resident sets {total[0]:.0f} MB ({each}); "
            f"proportional {total[1]:.0f} MB; load {load()}")


# ---- looking at the screen ---------------------------------------------------------------------
def grab(display):
    # Each grab is a connection of its own; on a busy machine the server now and then refuses one.
    for attempt in range(20):
        try:
            return ImageGrab.grab(xdisplay=display).convert("RGB").crop((0, 0, WIDTH, HEIGHT))
        except OSError:
            if attempt == 19:
                raise
            time.sleep(0.01)


def drawn(image, box, clip):
    """Whether a tile's visible part shows a picture: the test pattern's bars give it many colours,
    the tile's own background one."""
    x0, y0 = max(box[0], clip[0]) + 4, max(box[1], clip[1]) + 4
    x1, y1 = min(box[2], clip[2]) - 4, min(box[3], clip[3]) - 4
    if x1 - x0 < 8 or y1 - y0 < 8:
        return True  # a sliver at the view's edge: nothing to judge
    colours = set()
    for yy in range(y0, y1, max(1, (y1 - y0) // 8)):
        for xx in range(x0, x1, max(1, (x1 - x0) // 8)):
            p = image.getpixel((xx, yy))
            colours.add((p[0] // 32, p[1] // 32, p[2] // 32))
    return len(colours) >= 4


class Window:
    def __init__(self, display, probe_path):
        self.display = display
        os.environ["KESTROVA_TEST_PAGE_PROBE"] = probe_path
        self.screen = Screen(display)
        self.probe = self.screen.probe

    def scroller(self):
        found = self.probe.find(css=".gallery-scroll")
        return found[0] if found else None

    def look(self):
        """(time of the screenshot, names of the tiles in view, all of them drawn, the screenshot of
        the scroller's part of the window)."""
        tiles = [t for t in self.probe.find(role="gridcell", within={"role": "grid"})]
        view = self.scroller()
        clip = tuple(int(v) for v in view.box) if view else (0, 0, WIDTH, HEIGHT)
        shown = [t for t in tiles if t.box[3] > clip[1] + 4 and t.box[1] < clip[3] - 4]
        image = grab(self.display)
        at = time.monotonic()
        ok = bool(shown) and all(drawn(image, t.box, clip) for t in shown)
        return at, tuple(t.name for t in shown), ok, image.crop(clip).tobytes()

    def painted(self, since, before=None, settle=0.6, limit=30):
        """Seconds from `since` to the first look showing the final tiles all drawn: the looks go on
        until the same tiles have been shown and drawn for `settle` seconds (a page that arrives
        later and changes the view starts the wait again). With
        `before` (a look taken before the action), the view must have moved from its tiles and the
        screen from its picture: a screenshot still showing the old frame is not the new one."""
        looks = []
        while time.monotonic() - since < limit:
            looks.append(self.look())
            at, names, ok, pixels = looks[-1]
            if ok and (before is None or (names != before[1] and pixels != before[3])):
                first = len(looks) - 1
                while first > 0 and looks[first - 1][1] == names and looks[first - 1][2] and (
                        before is None or looks[first - 1][3] != before[3]):
                    first -= 1
                if at - looks[first][0] >= settle:
                    return looks[first][0] - since, names
        raise RuntimeError(f"the grid was never drawn in {limit} s: {looks[-1][:3] if looks else None}")

    def shown(self):
        return self.look()

    def key(self, name):
        self.screen.key(name)

    def grid_state(self):
        """(scroll top, content height, view height) of the grid's scroller, from their boxes."""
        view = self.scroller()
        grid = self.probe.find(css=".media-grid")[0]
        return view.y - grid.y, grid.height, view.height

    def loaded(self, columns):
        grid = self.probe.find(css=".media-grid")[0]
        row = self.probe.find(css=".media-row")[0]
        return round(grid.height / row.height) * columns

    def columns(self):
        first = self.probe.find(css=".media-row")[0]
        return len([t for t in self.probe.find(role="gridcell", within={"css": ".media-row"}) if abs(t.y - first.y - 6) < 3]) or 1


def press_timed(window, name):
    window.screen.move_away()
    before = window.shown()
    since = time.monotonic()
    window.key(name)
    return window.painted(since, before)


def wheel_timed(window, down=True):
    view = window.scroller()
    xtst.XTestFakeMotionEvent(window.screen.display, -1, view.centreX, view.centreY, 0)
    xlib.XSync(window.screen.display, 0)
    before = window.shown()
    button = 5 if down else 4
    since = time.monotonic()
    for _ in range(3):
        xtst.XTestFakeButtonEvent(window.screen.display, button, 1, 0)
        xtst.XTestFakeButtonEvent(window.screen.display, button, 0, 0)
        xlib.XFlush(window.screen.display)
    xlib.XSync(window.screen.display, 0)
    return window.painted(since, before)


def drag_timed(window, fraction):
    """Drags the scroller's thumb to `fraction` of its track, in one motion."""
    top, total, height = window.grid_state()
    view = window.scroller()
    d = window.screen.display
    # The thumb's length follows the view's share of the content, down to the theme's least.
    thumb = max(40.0, height * height / max(total, 1))
    track = height - thumb
    now = view.y + thumb / 2 + track * top / max(1, total - height)
    target = view.y + thumb / 2 + track * fraction
    edge = view.x + view.width - 5
    xtst.XTestFakeMotionEvent(d, -1, int(edge), int(now), 0)
    xlib.XSync(d, 0)
    time.sleep(0.3)  # the overlay scrollbar shows itself under the pointer
    before = window.shown()
    xtst.XTestFakeButtonEvent(d, 1, 1, 0)
    xlib.XSync(d, 0)
    since = time.monotonic()
    xtst.XTestFakeMotionEvent(d, -1, int(edge), int(target), 0)
    xtst.XTestFakeButtonEvent(d, 1, 0, 0)
    xlib.XSync(d, 0)
    seconds, _ = window.painted(since, before)
    moved = window.grid_state()[0]
    if abs(moved - top) < height:
        raise RuntimeError(f"the drag did not move the grid: {top} → {moved}")
    return seconds, None


# ---- the runs ----------------------------------------------------------------------------------
class Row:
    def __init__(self):
        self.rows = {}
        self.loads = {}

    def add(self, name, seconds):
        self.rows.setdefault(name, []).append(seconds)
        self.loads.setdefault(name, []).append(float(load()))

    def line(self, name):
        values = self.rows.get(name, [])
        if not values:
            return f"{name}: no samples"
        loads = self.loads[name]
        ranked = sorted(values)
        return (f"{name}: median {statistics.median(values):.3f} s, 90th {ranked[int(0.9 * (len(ranked) - 1))]:.3f} s,"
                f" max {max(values):.3f} s over {len(values)}"
                f" (load {min(loads):.1f}-{max(loads):.1f})")


def start_xvfb():
    """An X server of the window's size on a display it picks itself; its process and name."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write,))
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        sys.exit("no X server could be started")
    return server, f":{number}"


def feh_anchor(display, folder, rows, starts=5, steps=40):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".jpg"))[:steps + 1]
    files = [os.path.join(folder, n) for n in names]
    env = dict(os.environ, DISPLAY=display)
    blank = grab(display)
    for _ in range(starts):
        since = time.monotonic()
        feh = subprocess.Popen(["feh", "-g", f"{WIDTH}x{HEIGHT}+0+0", "--zoom", "fill", "-x", *files], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            image = grab(display)
            at = time.monotonic()
            if drawn(image, (0, 0, WIDTH, HEIGHT), (0, 0, WIDTH, HEIGHT)):
                rows.add("feh, first picture", at - since)
                break
            if time.monotonic() - since > 30 or feh.poll() is not None:
                sys.exit(f"feh never showed its picture (its status: {feh.poll()})")
        last = image
        if _ == starts - 1:
            connection = xlib.XOpenDisplay(display.encode())
            for step in range(steps):
                since = time.monotonic()
                screen_key(connection, "Right")
                while True:
                    image = grab(display)
                    at = time.monotonic()
                    if image.tobytes() != last.tobytes() and drawn(image, (0, 0, WIDTH, HEIGHT), (0, 0, WIDTH, HEIGHT)):
                        rows.add("feh, next picture", at - since)
                        last = image
                        break
                    if time.monotonic() - since > 30:
                        sys.exit(f"feh did not step at {step}")
                time.sleep(0.2)  # a user looks at a picture before the next
        feh.terminate()
        feh.wait()
        while grab(display).tobytes() != blank.tobytes():
            time.sleep(0.05)


def screen_key(display, name):
    code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(name.encode()))
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    xlib.XSync(display, 0)


class App:
    def __init__(self, program, library, scratch, display):
        self.probe_path = os.path.join(scratch, "probe.sock")
        if os.path.exists(self.probe_path):
            os.remove(self.probe_path)
        runtime = os.path.join(scratch, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = test_host_client.host_env(library, scratch)
        env.update(DISPLAY=display, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", LANGUAGE="en", LC_ALL="C.UTF-8",
                   KESTROVA_TEST_PAGE_PROBE=self.probe_path)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XAUTHORITY", None)
        self.log_path = os.path.join(scratch, "window.log")
        self.log = open(self.log_path, "a")
        self.started = time.monotonic()
        self.process = subprocess.Popen([program], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.window = Window(display, self.probe_path)

    def quit(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=70)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        text = open(self.log_path).read()
        complaints = [line for line in text.splitlines() if re.search(r"(Gtk|Gdk|GLib)[-A-Za-z]*-(CRITICAL|WARNING)", line)]
        if complaints:
            print("toolkit complaints:\n  " + "\n  ".join(complaints[:10]), flush=True)


def open_gallery(window):
    """Clicks the home page's folder card; the seconds to the gallery's first tiles drawn."""
    link = window.screen.wait_for_home("/tmp/kestrova-window-bench-home", seconds=60)
    window.screen.click(link)
    since = time.monotonic()
    window.screen.move_away()
    seconds, _ = window.painted(since)
    return seconds


def go_home(window):
    link = window.probe.wait_for(30, css="a.sidebar-home")
    window.screen.click(link)
    window.screen.move_away()
    window.probe.wait_for_page(lambda page: not page["url"].startswith("/folder?"))


def viewer_steps(window, rows, steps):
    tiles = [t for t in window.probe.find(role="gridcell", within={"role": "grid"}) if t.reachable]
    window.screen.click(tiles[0], times=2)
    viewer = {"role": "dialog", "name": window.probe.tr("Image viewer")}

    def picture():
        found = window.probe.find(css="img.viewer-picture", within=viewer)
        return found[0] if found and found[0].width > 20 else None

    first = window.probe.wait_until(picture, 30, pause=0.05)
    if not first:
        raise RuntimeError("the viewer never showed its picture")
    window.screen.move_away()
    name = first.fields.get("name") or first.fields.get("text")
    # The screen must show another picture than the last one: the page may hold the next while
    # the screen still shows the last frame.
    last = grab(window.display).crop(first.box).tobytes()
    for step in range(steps):
        since = time.monotonic()
        window.key("Right")
        while True:
            shown = picture()
            if shown is not None and (shown.fields.get("name") or shown.fields.get("text")) != name:
                image = grab(window.display)
                at = time.monotonic()
                pixels = image.crop(shown.box).tobytes()
                if pixels != last and drawn(image, shown.box, (0, 0, WIDTH, HEIGHT)):
                    rows.add("viewer, next picture", at - since)
                    name = shown.fields.get("name") or shown.fields.get("text")
                    last = pixels
                    break
            if time.monotonic() - since > 30:
                raise RuntimeError(f"the viewer did not step at {step}")
        time.sleep(0.2)  # a user looks at a picture before the next
    window.key("Escape")
    window.probe.wait_gone(15, **viewer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--app", help="the window program to time (default: BUILD/bin/kestrova), e.g. an earlier build's copy")
    parser.add_argument("--cache", default="/tmp/kestrova-window-bench")
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--deep", type=int, default=40_000, help="pictures scrolled through before the deep rows")
    parser.add_argument("--samples", type=int, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.abspath(args.app or os.path.join(build, "bin", "kestrova"))

    cache = os.path.join(args.cache, str(args.count))
    pictures = os.path.join(cache, "pictures")
    prepared = os.path.join(cache, "library")
    make_pictures(pictures, args.count)
    if not os.path.exists(os.path.join(prepared, "ready")):
        shutil.rmtree(prepared, ignore_errors=True)
        os.makedirs(os.path.join(prepared, "data"))
        index_library(build, os.path.join(prepared, "data"), os.path.join(prepared, "scratch"), pictures, args.count)
        open(os.path.join(prepared, "ready"), "w").close()

    run = os.path.join(args.cache, "run")
    shutil.rmtree(run, ignore_errors=True)
    shutil.copytree(os.path.join(prepared, "data"), os.path.join(run, "data"))
    scratch = os.path.join(run, "scratch")
    os.makedirs(scratch)

    server, display = start_xvfb()
    rows = Row()
    order = ["feh, first picture", "first gallery page after start", "first gallery page, later opens",
             "PageDown at the top", "PageUp near the deep picture", "End (appends a page)",
             "scrollbar drag at the top", "scrollbar drag near the deep picture", "mouse wheel, 3 notches, at the top",
             "mouse wheel, 3 notches, near the deep picture", "feh, next picture", "viewer, next picture"]
    memory_lines = []

    def remember(line):
        memory_lines.append(line)
        print(line, flush=True)  # as it goes: a deep run takes minutes

    try:
        feh_anchor(display, pictures, rows, steps=args.samples * 3)
        samples = args.samples
        library = os.path.join(run, "data")
        app = None
        for start in range(3):
            app = App(program, library, scratch, display)
            window = app.window
            window.screen.wait_for_home("/tmp/kestrova-window-bench-home", seconds=60)
            if start == 0:
                time.sleep(2)  # the home page's own requests end
                remember(memory_line("home page just after start", app.process.pid))
            rows.add("first gallery page after start", open_gallery(window))
            if start < 2:
                app.quit()
        window = app.window
        for _ in range(4):
            go_home(window)
            rows.add("first gallery page, later opens", open_gallery(window))
        remember(memory_line("0 pictures scrolled", app.process.pid))
        columns = window.columns()

        # Down from the top; up from the deep place, into rows the jumps to the end went past: each
        # press shows pictures not drawn before.
        def scroll_rows(where, down):
            for i in range(samples):
                rows.add(f"PageDown {where}" if down else f"PageUp {where}", press_timed(window, "Next" if down else "Prior")[0])
            for i in range(samples):
                rows.add(f"mouse wheel, 3 notches, {where}", wheel_timed(window, down=down)[0])
            for i in range(samples):
                rows.add(f"scrollbar drag {where}", drag_timed(window, 0.2 + 0.6 * ((i * 7) % 10) / 10)[0])

        view = window.scroller()
        window.screen.click((view.x + 3, view.y + 3))  # the scroller takes the keys
        scroll_rows("at the top", True)
        marks = [m for m in (10_000, 20_000, args.deep) if m <= args.deep]
        while marks:
            rows.add("End (appends a page)", press_timed(window, "End")[0])
            if window.loaded(columns) >= marks[0]:
                remember(memory_line(f"{marks[0]} pictures scrolled", app.process.pid))
                marks.pop(0)
        scroll_rows("near the deep picture", False)
        viewer_steps(window, rows, samples * 3)
        remember(memory_line("after the viewer", app.process.pid))
        app.quit()
    finally:
        server.terminate()
        server.wait()
    print(f"window {WIDTH} x {HEIGHT}, {args.count} pictures, deep rows after {args.deep} scrolled", flush=True)
    for name in sorted(rows.rows, key=lambda n: order.index(n) if n in order else len(order)):
        print(rows.line(name), flush=True)
    for line in memory_lines:
        print(line, flush=True)


if __name__ == "__main__":
    main()
