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
folder card, and "gallery <milliseconds>", from the click on that card to the video tiles drawn. Exits non-zero only when the screen or the pointer cannot be used.
The window lies at the screen's corner at its default 1100 x 800 (no window manager places it),
so the home page's first folder card and the gallery's tabs and tiles have fixed places."""
import ctypes
import sys
import time

from PIL import ImageGrab

FOLDER_CARD = (200, 107)
VIDEOS_TAB = (390, 23)
TILE_CENTRES = [(352, 157), (564, 157)]
VIEWER = (180, 150, 920, 650)  # where the viewer's picture is centred
# Below the tiles, which are magenta too while no viewer dims them.
VIEWER_ONLY = (180, 262, 920, 650)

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
    def __init__(self, name):
        self.name = name
        self.display = x.XOpenDisplay(name.encode())
        if not self.display:
            sys.exit("cannot open the display")

    def grab(self):
        return ImageGrab.grab(xdisplay=self.name).convert("RGB").crop((0, 0, 1100, 800))

    def click(self, point, times=1):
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
        """Rests the pointer on the gallery's empty bottom, in both directions of the page: left on
        a card or tab, a slow machine shows its tooltip over the tiles the test looks for."""
        xtst.XTestFakeMotionEvent(self.display, -1, 430, 780, 0)
        x.XSync(self.display, 0)

    def key(self, name):
        code = x.XKeysymToKeycode(self.display, x.XStringToKeysym(name.encode()))
        xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        x.XSync(self.display, 0)

    def wait_for_home(self, prefix, pause=0.3):
        """Waits for the home page's folder card; ends the program when it never comes."""
        image, shown = self.wait_for(card_shown, 30, pause)
        if not shown:
            image.save(prefix + "-home.png")
            sys.exit("the home page shows no folder card")
        return image

    def wait_for(self, condition, seconds, pause=0.3):
        deadline = time.time() + seconds
        while True:
            image = self.grab()
            found = condition(image)
            if found or time.time() > deadline:
                return image, found
            time.sleep(pause)


def card_shown(image):
    """The home page's first folder card is up: pure white on the page's slightly grey background."""
    return image.getpixel((600, 95)) == (255, 255, 255) and image.getpixel((600, 60)) != (255, 255, 255)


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


def main():
    screen = Screen(sys.argv[1])
    count = int(sys.argv[2])
    prefix = sys.argv[3]
    large = len(sys.argv) > 4 and sys.argv[4] == "large"
    area = (0, 60, 1100, 800) if large else VIEWER
    opens = [(index, TILE_CENTRES[index]) for index in range(count)] + ([(count, TILE_CENTRES[0])] if large else [])

    started = time.monotonic()
    screen.wait_for_home(prefix, pause=0.05)
    print(f"home {round((time.monotonic() - started) * 1000)}", flush=True)
    screen.click(FOLDER_CARD)
    screen.move_away()
    clicked = time.monotonic()
    screen.wait_for(lambda im: not card_shown(im), 15, pause=0.05)
    screen.click(VIDEOS_TAB)
    screen.move_away()
    image, tiles = screen.wait_for(lambda im: all(is_magenta(im.getpixel(c)) for c in TILE_CENTRES[:count]), 30,
                                   pause=0.05)
    if not tiles:
        image.save(prefix + "-gallery.png")
        sys.exit("the gallery shows no video tiles")
    print(f"gallery {round((time.monotonic() - clicked) * 1000)}", flush=True)

    for index, tile in opens:
        screen.click(tile, times=2)
        opened = time.monotonic()
        image, shown = screen.wait_for(lambda im: magenta_box(im, VIEWER_ONLY), 20, pause=0.02)
        first = round((time.monotonic() - opened) * 1000) if shown else -1
        print(f"first {index} {first}", flush=True)
        image.save(f"{prefix}-{index}-first.png")
        # The player may still be growing to the video's size: look until it stays put.
        box = magenta_box(image, area) if shown else None
        deadline = time.monotonic() + 8
        while box and time.monotonic() < deadline:
            time.sleep(0.3)
            image = screen.grab()
            again = magenta_box(image, area)
            if again == box:
                break
            box = again
        if not box:
            image.save(f"{prefix}-{index}.png")
            print(f"video {index} 0 0 -1 -1", flush=True)
        else:
            # The player's own play button sits in the middle of the picture.
            screen.click(((box[0] + box[2]) // 2, (box[1] + box[3]) // 2))
            time.sleep(1.5)
            before = square_x(screen.grab(), box)
            # A loaded machine may draw late: look for the square to move for up to 4 s (the clips
            # run 6 s), rather than a single look a second later.
            deadline = time.monotonic() + 4
            while True:
                time.sleep(0.25)
                image = screen.grab()
                after = square_x(image, box)
                if before < 0 or after < 0 or abs(after - before) > 40 or time.monotonic() > deadline:
                    break
            image.save(f"{prefix}-{index}.png")
            print(f"video {index} {box[2] - box[0]} {box[3] - box[1]} {before} {after}", flush=True)
        screen.key("Escape")
        screen.wait_for(lambda im: not magenta_box(im, VIEWER_ONLY), 10)


if __name__ == "__main__":
    main()
