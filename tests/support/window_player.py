"""Plays the videos of a one-folder library in the desktop window the way a user does, for the
desktop window test: opens the folder from the home page, the "Videos" tab, then each tile's
viewer (double-click) and presses the player's play button, looking at the screen throughout.

usage: window_player.py DISPLAY COUNT ARTIFACT_PREFIX [large]
With "large" the picture is looked for in the whole window below the tabs, for a video larger
than the viewer's middle (a 1080p clip is fitted to the window), and the first tile is opened a
second time (printed as index COUNT), which tells the session's first opening from a later one.
The videos are generated with a magenta (255, 0, 255) background and a white square moving
sideways. For each tile prints "first <index> <milliseconds>", how long after the double-click
the viewer first drew the video's picture (-1 when it never did), then "video <index> <width>
<height> <square x before> <square x after>": the size the player draws the picture at (0 0 when
no picture appears), and where the square is in two looks a second apart. Before them it prints
"home <milliseconds>", from its start (just after the window's page loaded) to the home page's
folder card, and "gallery <milliseconds>", from the click on that card to the video tiles drawn. Exits non-zero
only when the screen or the pointer cannot be used, or the page never shows what it is asked for.
The folder card, the tab, the tiles and the player are found by asking the page
(page_probe.py); the screen is looked at only for what is drawn."""
import ctypes
import sys
import time

from PIL import ImageGrab

from page_probe import PageProbe

x = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


def is_magenta(p):
    return p[0] > 200 and p[1] < 60 and p[2] > 200


def is_white(p):
    return p[0] > 220 and p[1] > 220 and p[2] > 220


class Screen:
    def __init__(self, name, language="en"):
        self.name = name
        self.display = x.XOpenDisplay(name.encode())
        if not self.display:
            sys.exit("cannot open the display")
        self.probe = PageProbe(language=language)

    def grab(self):
        """The window's part of the screen (it lies at the screen's corner: no window manager
        places it), its size as the page reports it."""
        image = ImageGrab.grab(xdisplay=self.name).convert("RGB")
        return image.crop((0, 0, min(image.width, self.window_size()[0]), min(image.height, self.window_size()[1])))

    def window_size(self):
        if not hasattr(self, "_window_size"):
            view = self.probe.page()["viewport"]
            self._window_size = (view["x"] + view["width"], view["y"] + view["height"])
        return self._window_size

    def click(self, point, times=1):
        """Clicks a point of the screen, or the centre of an element the page reported."""
        point = getattr(point, "centre", point)
        xtst.XTestFakeMotionEvent(self.display, -1, point[0], point[1], 0)
        x.XSync(self.display, 0)
        time.sleep(0.1)
        # Both presses well inside the toolkit's double-click time.
        for _ in range(times):
            xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
            xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
            x.XFlush(self.display)
            time.sleep(0.02)
        x.XSync(self.display, 0)

    def move_away(self):
        """Rests the pointer outside the window: left on a card or tab, a slow machine shows its
        tooltip over the tiles the test looks for."""
        width, height = self.window_size()
        xtst.XTestFakeMotionEvent(self.display, -1, width + 20, height + 20, 0)
        x.XSync(self.display, 0)

    def key(self, name):
        code = x.XKeysymToKeycode(self.display, x.XStringToKeysym(name.encode()))
        xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        x.XSync(self.display, 0)

    def wait_for_home(self, prefix, seconds=30):
        """The link of the home page's first folder card once it can be clicked; ends the program
        when it never comes."""
        link = self.probe.wait_for(seconds, role="link", within={"role": "region", "name": self.probe.tr("Folders")})
        if link is None:
            self.grab().save(prefix + "-home.png")
            sys.exit(f"the home page shows no folder card: {self.probe.last}")
        return link

    def open_first_folder(self, prefix):
        """From the home page to its first folder's gallery: the page shown, the pointer away."""
        self.click(self.wait_for_home(prefix))
        self.move_away()
        if not self.probe.wait_for_page(lambda page: page["url"].startswith("/folder?")):
            self.grab().save(prefix + "-folder.png")
            sys.exit(f"the folder's gallery did not open: {self.probe.last}")

    def tiles(self, count, seconds=30, drawn=None):
        """The gallery's first `count` tiles once there are as many and, when `drawn` is given,
        each tile's centre on the screen passes drawn(pixel) (its picture is painted); None
        otherwise."""
        def ready():
            found = [t for t in self.probe.find(role="gridcell", within={"role": "grid"}) if t.reachable][:count]
            if len(found) < count:
                return None
            if drawn is not None:
                image = self.grab()
                if not all(drawn(image.getpixel(t.centre)) for t in found):
                    return None
            return found
        return self.probe.wait_until(ready, seconds, pause=0.05)

    def wait_for(self, condition, seconds, pause=0.3):
        deadline = time.time() + seconds
        while True:
            image = self.grab()
            found = condition(image)
            if found or time.time() > deadline:
                return image, found
            time.sleep(pause)


def magenta_box(image, area):
    """The bounding box of the magenta pixels inside `area`, or None."""
    x0, y0, x1, y1 = area
    pixels = image.load()
    xs, ys = [], []
    for yy in range(y0, y1, 2):
        for xx in range(x0, x1, 2):
            if is_magenta(pixels[xx, yy]):
                xs.append(xx)
                ys.append(yy)
    if len(xs) < 2000:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def square_x(image, box):
    """The mean x of the white square's pixels inside the picture, or -1. The player's buttons and
    times (white too) lie along the picture's top and bottom edges and are left out."""
    pixels = image.load()
    xs = []
    for yy in range(box[1] + 50, box[3] - 50):
        for xx in range(box[0], box[2]):
            if is_white(pixels[xx, yy]):
                xs.append(xx)
    return sum(xs) // len(xs) if len(xs) > 100 else -1


def below(box, top):
    """The part of `box` (left, top, right, bottom) below the line `top`."""
    return (box[0], max(box[1], top), box[2], box[3])


def main():
    screen = Screen(sys.argv[1])
    probe = screen.probe
    count = int(sys.argv[2])
    prefix = sys.argv[3]
    large = len(sys.argv) > 4 and sys.argv[4] == "large"
    opens = list(range(count)) + ([0] if large else [])
    viewer = {"role": "dialog", "name": probe.tr("Video viewer")}

    started = time.monotonic()
    link = screen.wait_for_home(prefix, seconds=30)
    print(f"home {round((time.monotonic() - started) * 1000)}", flush=True)
    screen.click(link)
    screen.move_away()
    clicked = time.monotonic()
    tab = probe.wait_for(30, role="tab", name=probe.tr("Videos"))
    if tab is None:
        screen.grab().save(prefix + "-gallery.png")
        sys.exit(f"the gallery shows no Videos tab: {probe.last}")
    screen.click(tab)
    screen.move_away()
    probe.wait_for(30, role="tab", name=probe.tr("Videos"), where=lambda t: t.selected)
    tiles = screen.tiles(count, 30, drawn=is_magenta)
    if not tiles:
        screen.grab().save(prefix + "-gallery.png")
        sys.exit(f"the gallery shows no video tiles: {probe.last}")
    print(f"gallery {round((time.monotonic() - clicked) * 1000)}", flush=True)
    # The tiles are magenta too while the viewer's backdrop is still fading in: its first picture
    # is looked for below them.
    tiles_bottom = max(t.box[3] for t in tiles)

    for index, tile in enumerate(opens):
        screen.click(screen.tiles(count)[tile], times=2)
        opened = time.monotonic()
        player = None
        shown = None
        while time.monotonic() - opened < 30:
            image = screen.grab()
            player = probe.wait_for(0, reachable=False, css="video", within=viewer,
                                              where=lambda v: v.width > 100 and v.height > 100)
            shown = player and magenta_box(image, below(player.box, tiles_bottom))
            if shown:
                break
            time.sleep(0.02)
        first = round((time.monotonic() - opened) * 1000) if shown else -1
        print(f"first {index} {first}", flush=True)
        image.save(f"{prefix}-{index}-first.png")
        # The player may still be growing to the video's size: look until it stays put.
        box = None
        if shown:
            def settled():
                nonlocal box
                element = probe.wait_for(0, reachable=False, css="video", within=viewer)
                again = magenta_box(screen.grab(), element.box) if element else None
                stable = again is not None and again == box
                box = again
                return stable
            probe.wait_until(settled, 10, pause=0.3)
        if not box:
            screen.grab().save(f"{prefix}-{index}.png")
            print(f"video {index} 0 0 -1 -1", flush=True)
        else:
            # The player's own play button sits in the middle of the picture. Once the player says
            # it plays, the square must move on the screen before the clip ends.
            screen.click(((box[0] + box[2]) // 2, (box[1] + box[3]) // 2))
            playing = probe.wait_for(30, reachable=False, css="video", within=viewer,
                                     where=lambda v: v.media and not v.media["paused"] and v.media["currentTime"] > 0)
            before = square_x(screen.grab(), box) if playing else -1
            after = before

            def moved():
                nonlocal after, image
                image = screen.grab()
                after = square_x(image, box)
                video = probe.wait_for(0, reachable=False, css="video", within=viewer)
                ended = not video or not video.media or video.media["ended"] or video.media["paused"]
                return before < 0 or after < 0 or abs(after - before) > 40 or ended
            image = screen.grab()
            if playing:
                probe.wait_until(moved, 30, pause=0.1)
            image.save(f"{prefix}-{index}.png")
            print(f"video {index} {box[2] - box[0]} {box[3] - box[1]} {before} {after}", flush=True)
        screen.key("Escape")
        if not probe.wait_gone(15, **viewer):
            screen.grab().save(f"{prefix}-{index}-closing.png")
            sys.exit(f"the video viewer did not close: {probe.last}")


if __name__ == "__main__":
    main()
