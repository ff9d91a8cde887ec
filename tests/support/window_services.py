"""Uses every native service of the desktop window that the page calls, the way a user does, for
the desktop window test: the context menu of a gallery tile (favourite, copy, open in the default
application, a collection, dismissal), the yes/no confirmation of a deletion (declined, then
accepted) and the folder picker of the home page.

usage: window_services.py DISPLAY ARTIFACT_PREFIX DATABASE OPENED_RECORD PICKED_FOLDER en|ar
The window opens in English; with "ar" the user first picks Arabic in the settings.
The library holds one folder of three magenta pictures. DATABASE is the library's data.db, read
to see what each action did; OPENED_RECORD is where the stand-in default application writes the
path it was asked to open; PICKED_FOLDER is the folder typed into the folder picker.
Prints one line per fact, for the test to judge:
  menu <step> <items>          the items of the native menu that opened (0: no menu appeared)
  menu-align <step> <side>     the side its texts line up on: left, right
  favourites <n>               favourite pictures after "Add to favorites"
  clipboard <width> <height>   the picture on the clipboard after "Copy to clipboard" (0 0: none)
  opened <path>                what the default application was asked to open ("-": nothing)
  dismissed <0|1>              the menu closed on Escape
  collection <n>               pictures in collections after creating one from the menu
  collection-after <n>         pictures in collections after "Delete from collection"
  confirm <step> <0|1>         a confirmation dialog appeared, then how many pictures are listed:
  pictures <step> <n>
  page-menu <n>                menus shown on a right-click where the page has none (0)
  field-menu <0|1>             the editing menu of a text field appeared
  picker <0|1>                 the folder picker appeared
  folders <n>                  library folders after picking one in the folder picker
Saves a screenshot for every step as ARTIFACT_PREFIX-<step>.png. Exits non-zero only when the
screen cannot be used or the gallery never shows its tiles."""
import ctypes
import os
import sqlite3
import sys
import time

from window_player import FOLDER_CARD, Screen, card_shown, x as xlib, xtst
from window_viewer import WIDTH, tile_centres
from x11_window import XWindowAttributes, named, x as x11

Window = ctypes.c_ulong

# Places on the window (1100 x 800 at the screen's corner) in a left-to-right page.
SETTINGS_BUTTON = (820, 44)
LANGUAGE_LIST = (637, 188)
EMPTY_GALLERY = (700, 600)
SEARCH_FIELD = (100, 100)
HOME_LINK = (60, 24)
PICKER_NAME = (440, 440)
PICKER_CREATE = (682, 440)
COLLECTIONS_LINK = (59, 477)
COLLECTION_ROW = (550, 59)
COLLECTION_TILE = (350, 142)
BACK_LINK = (100, 61)  # "Back to collections", then "Back to folder"
ADD_FOLDER = (899, 44)
FOLDER_NAME_FIELD = (550, 258)  # the folder dialog sits in the middle either way


def is_purple(p):
    return p[2] > 150 and p[1] < 110 and p[0] < 170


def mirror(point, rtl):
    return (WIDTH - point[0], point[1]) if rtl else point


# A window may go between listing it and asking for its size (a menu closing): Xlib's default
# handler would end the program on that BadWindow; such a window is simply left out.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
x11.XSetErrorHandler(_ERROR_HANDLER)


def top_windows(display):
    """(window, x, y, width, height, override_redirect) of every mapped top-level window."""
    root = x11.XDefaultRootWindow(display)
    r, p = Window(), Window()
    children = ctypes.POINTER(Window)()
    n = ctypes.c_uint()
    x11.XQueryTree(display, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
    found = []
    for i in range(n.value):
        attrs = XWindowAttributes()
        if not x11.XGetWindowAttributes(display, children[i], ctypes.byref(attrs)):
            continue
        if attrs.map_state == 2:
            found.append((children[i], attrs.x, attrs.y, attrs.width, attrs.height, attrs.override_redirect))
    return found


class Window_:
    def __init__(self, screen, prefix, rtl):
        self.screen = screen
        self.display = x11.XOpenDisplay(screen.name.encode())
        self.prefix = prefix
        self.rtl = rtl
        main_windows = list(named(self.display, "Kestrova"))
        self.main = set(main_windows)

    def popups(self):
        """Menus: override-redirect windows large enough to hold items (tooltips are smaller)."""
        return [w for w in top_windows(self.display) if w[5] and w[3] > 60 and w[4] > 60]

    def dialogs(self):
        return [w for w in top_windows(self.display) if not w[5] and w[0] not in self.main and w[3] > 100 and w[4] > 60]

    def wait(self, condition, seconds):
        deadline = time.time() + seconds
        while True:
            found = condition()
            if found or time.time() > deadline:
                return found
            time.sleep(0.1)

    def shot(self, step):
        self.screen.grab().save(f"{self.prefix}-{step}.png")

    def full_shot(self, step):
        from PIL import ImageGrab
        ImageGrab.grab(xdisplay=self.screen.name).convert("RGB").save(f"{self.prefix}-{step}.png")

    def right_click(self, point):
        xtst.XTestFakeMotionEvent(self.screen.display, -1, point[0], point[1], 0)
        xlib.XSync(self.screen.display, 0)
        time.sleep(0.1)
        xtst.XTestFakeButtonEvent(self.screen.display, 3, 1, 0)
        xtst.XTestFakeButtonEvent(self.screen.display, 3, 0, 0)
        xlib.XSync(self.screen.display, 0)

    def menu(self, step, tile):
        """Right-clicks `tile` and returns the centres of the native menu's items, or None."""
        self.right_click(tile)
        menus = self.wait(self.popups, 10)
        if not menus:
            self.full_shot(step)
            print(f"menu {step} 0", flush=True)
            return None
        time.sleep(0.3)  # drawn after it is mapped
        _, mx, my, mw, mh, _ = max(menus, key=lambda w: w[3] * w[4])
        from PIL import ImageGrab
        image = ImageGrab.grab(xdisplay=self.screen.name).convert("RGB")
        image.save(f"{self.prefix}-{step}.png")
        picture = image.crop((mx, my, mx + mw, my + mh))
        items = text_rows(picture)
        print(f"menu {step} {len(items)}", flush=True)
        print(f"menu-align {step} {text_side(picture)}", flush=True)
        return [(mx + mw // 2, my + row) for row in items]

    def choose(self, items, index):
        self.screen.click(items[index])
        self.wait(lambda: not self.popups(), 5)

    def confirmation(self, step, accept):
        """Answers the deletion's yes/no dialog by clicking its button as a user would; the buttons
        share the dialog's bottom row, "No" first in the reading direction."""
        dialogs = self.wait(self.dialogs, 10)
        if not dialogs:
            self.full_shot(step)
            print(f"confirm {step} 0", flush=True)
            return False
        time.sleep(0.5)
        self.full_shot(step)
        _, dx, dy, dw, dh, _ = dialogs[0]
        first_half = not accept
        left = first_half != self.rtl
        self.screen.click((dx + (dw // 4 if left else 3 * dw // 4), dy + dh - 18))
        gone = self.wait(lambda: not self.dialogs(), 10)
        print(f"confirm {step} {1 if gone else 0}", flush=True)
        return gone

    def type_text(self, text):
        shift = xlib.XKeysymToKeycode(self.screen.display, xlib.XStringToKeysym(b"Shift_L"))
        names = {"/": "slash", "-": "minus", ".": "period", "_": "underscore", " ": "space"}
        for ch in text:
            name = names.get(ch, ch)
            code = xlib.XKeysymToKeycode(self.screen.display, xlib.XStringToKeysym(name.encode()))
            shifted = ch.isupper() or ch == "_"
            if shifted:
                xtst.XTestFakeKeyEvent(self.screen.display, shift, 1, 0)
            xtst.XTestFakeKeyEvent(self.screen.display, code, 1, 0)
            xtst.XTestFakeKeyEvent(self.screen.display, code, 0, 0)
            if shifted:
                xtst.XTestFakeKeyEvent(self.screen.display, shift, 0, 0)
            xlib.XSync(self.screen.display, 0)
            time.sleep(0.01)

    def chord(self, modifier, key):
        mod = xlib.XKeysymToKeycode(self.screen.display, xlib.XStringToKeysym(modifier.encode()))
        code = xlib.XKeysymToKeycode(self.screen.display, xlib.XStringToKeysym(key.encode()))
        xtst.XTestFakeKeyEvent(self.screen.display, mod, 1, 0)
        xtst.XTestFakeKeyEvent(self.screen.display, code, 1, 0)
        xtst.XTestFakeKeyEvent(self.screen.display, code, 0, 0)
        xtst.XTestFakeKeyEvent(self.screen.display, mod, 0, 0)
        xlib.XSync(self.screen.display, 0)


def text_rows(menu):
    """The vertical centres of the rows of text in a menu's picture, one per item (a disabled
    item's grey text counts too). The background is taken from the menu's own corner."""
    width, height = menu.size
    pixels = menu.load()
    background = pixels[2, height // 2]
    inked = []
    for yy in range(height):
        ink = 0
        for xx in range(4, width - 4):
            p = pixels[xx, yy]
            if sum(abs(p[i] - background[i]) for i in range(3)) > 120:
                ink += 1
        inked.append(ink > 0)
    rows, start = [], None
    for yy, on in enumerate(inked + [False]):
        if on and start is None:
            start = yy
        elif not on and start is not None:
            if yy - start >= 4:
                rows.append((start + yy) // 2)
            start = None
    return rows


def text_side(menu):
    """"left" or "right": the side the items' texts line up on, where every row of text starts
    (or ends) at the same place while the other side is ragged."""
    width, height = menu.size
    pixels = menu.load()
    background = pixels[2, height // 2]
    starts, ends = [], []
    for yy in text_rows(menu):
        inked = [xx for xx in range(4, width - 4) if sum(abs(pixels[xx, yy][i] - background[i]) for i in range(3)) > 120]
        if inked:
            starts.append(min(inked))
            ends.append(max(inked))
    if len(starts) < 2:
        return "none"
    return "left" if max(starts) - min(starts) < max(ends) - min(ends) else "right"


def clipboard_picture(display):
    """The size of the picture on the clipboard, read as another application pastes it."""
    os.environ["DISPLAY"] = display
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk, Gdk
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    deadline = time.time() + 10
    while time.time() < deadline:
        picture = clipboard.wait_for_image()
        if picture is not None:
            return picture.get_width(), picture.get_height()
        time.sleep(0.2)
    return 0, 0


def query(database, sql):
    connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=5)
    try:
        return connection.execute(sql).fetchone()[0]
    finally:
        connection.close()


def poll(database, sql, wanted, seconds=10):
    deadline = time.time() + seconds
    while True:
        value = query(database, sql)
        if value == wanted or time.time() > deadline:
            return value
        time.sleep(0.2)


def main():
    display, prefix, database, opened_record, picked_folder, language = sys.argv[1:7]
    screen = Screen(display)
    rtl = language == "ar"
    window = Window_(screen, prefix, rtl)

    screen.wait_for_home(prefix)
    if rtl:
        # Settings, then the language list: Arabic is the twelfth entry after "System default".
        screen.click(SETTINGS_BUTTON)
        time.sleep(1)
        screen.click(LANGUAGE_LIST)
        window.wait(window.popups, 5)
        for _ in range(12):
            screen.key("Down")
        screen.key("Return")
        time.sleep(1)
        screen.key("Escape")
        # Mirrored: "Add folder", the one purple button, now stands at the left.
        screen.wait_for(lambda im: card_shown(im) and is_purple(im.getpixel((150, 35))), 10)
        time.sleep(0.5)
    window.shot("home")
    screen.click((WIDTH - FOLDER_CARD[0], FOLDER_CARD[1]) if rtl else FOLDER_CARD)
    screen.move_away()
    image, centres = screen.wait_for(lambda im: tile_centres(im, 3), 30)
    image.save(prefix + "-gallery.png")
    if not centres:
        sys.exit("the gallery shows no picture tiles")
    tiles = tile_centres(image, 3)[:3]

    # The picture menu of a tile: copy, reimagine, open, similar, group, collection, favourite,
    # delete, then four for the selection.
    items = window.menu("menu-favourite", tiles[0])
    if items:
        window.choose(items, 6)
    print(f"favourites {poll(database, 'SELECT COUNT(*) FROM favorite_images', 1)}", flush=True)

    # The services that do not depend on the reading direction are used in the left-to-right
    # pass only; the right-to-left one checks the menus and the question.
    if not rtl:
        items = window.menu("menu-copy", tiles[0])
        if items:
            window.choose(items, 0)
            print("clipboard {} {}".format(*clipboard_picture(display)), flush=True)
        else:
            print("clipboard 0 0", flush=True)

        items = window.menu("menu-open", tiles[1])
        if items:
            window.choose(items, 2)
        window.wait(lambda: os.path.exists(opened_record), 10)
        opened = open(opened_record).read().strip() if os.path.exists(opened_record) else "-"
        print(f"opened {opened or '-'}", flush=True)

        items = window.menu("menu-dismiss", tiles[1])
        if items:
            screen.key("Escape")
            print(f"dismissed {1 if window.wait(lambda: not window.popups(), 5) else 0}", flush=True)
        else:
            print("dismissed 0", flush=True)

    pictures = "SELECT COUNT(*) FROM images"
    items = window.menu("menu-delete-declined", tiles[2])
    if items:
        window.choose(items, 7)
        window.confirmation("confirm-declined", accept=False)
    time.sleep(1)
    print(f"pictures declined {query(database, pictures)}", flush=True)
    items = window.menu("menu-delete-accepted", tiles[2])
    if items:
        window.choose(items, 7)
        window.confirmation("confirm-accepted", accept=True)
    print(f"pictures accepted {poll(database, pictures, 2)}", flush=True)
    window.shot("after-delete")

    if not rtl:
        # Where the page has no menu of its own the web view shows none either; a text field keeps
        # its editing menu.
        window.right_click(mirror(EMPTY_GALLERY, rtl))
        time.sleep(1.5)
        print(f"page-menu {len(window.popups())}", flush=True)
        window.full_shot("page-menu")
        screen.key("Escape")
        window.wait(lambda: not window.popups(), 5)
        window.right_click(mirror(SEARCH_FIELD, rtl))
        print(f"field-menu {1 if window.wait(window.popups, 5) else 0}", flush=True)
        window.full_shot("field-menu")
        screen.key("Escape")
        window.wait(lambda: not window.popups(), 5)

    # A collection made from a tile's menu in the gallery's own picker, then its item's menu on
    # the collection's page.
    collected = "SELECT COUNT(*) FROM collection_images WHERE is_removed = 0"
    items = window.menu("menu-collection", tiles[1])
    if items:
        window.choose(items, 5)
        time.sleep(1)
        screen.click(mirror(PICKER_NAME, rtl))
        window.type_text("trips")
        screen.click(mirror(PICKER_CREATE, rtl))
        time.sleep(1.5)
        # The new collection's button sits before the name field.
        window.chord("Shift_L", "Tab")
        window.chord("Shift_L", "Tab")
        screen.key("Return")
    print(f"collection {poll(database, collected, 1)}", flush=True)
    screen.click(mirror(COLLECTIONS_LINK, rtl))
    time.sleep(1.5)
    screen.click(COLLECTION_ROW)
    time.sleep(2)
    items = window.menu("menu-collection-item", mirror(COLLECTION_TILE, rtl))
    if items:
        window.choose(items, 0)
    print(f"collection-after {poll(database, collected, 0)}", flush=True)
    for back in (BACK_LINK, BACK_LINK):
        screen.click(mirror(back, rtl))
        time.sleep(1.5)

    if not rtl:
        # The folder picker of the home page, answered by typing the folder's path.
        screen.click(mirror(HOME_LINK, rtl))
        screen.wait_for(card_shown, 15)
        screen.click(mirror(ADD_FOLDER, rtl))
        picker = window.wait(window.dialogs, 10)
        if picker:
            time.sleep(0.5)
            window.full_shot("folder-picker")
            window.chord("Control_L", "l")
            time.sleep(0.3)
            window.type_text(picked_folder + "/")
            time.sleep(0.3)
            screen.key("Return")
            window.wait(lambda: not window.dialogs(), 10)
            # The page's own folder dialog: Enter in its name field saves it.
            time.sleep(1)
            screen.click(FOLDER_NAME_FIELD)
            screen.key("Return")
        print(f"picker {1 if picker else 0}", flush=True)
        print(f"folders {poll(database, 'SELECT COUNT(*) FROM folders', 2)}", flush=True)
        window.shot("folders")


if __name__ == "__main__":
    main()
