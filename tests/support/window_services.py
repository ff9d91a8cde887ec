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
  collection <n>               pictures in collections after creating one from the menu (its
                               name typed in the picker, Enter pressed)
  collection-row-focus <0|1>   Tab reached the collection's row, which Enter then opens
  collection-after <n>         pictures in collections after "Delete from collection"
  confirm <step> <0|1>         a confirmation dialog appeared, then how many pictures are listed:
  pictures <step> <n>
  page-menu <n>                menus shown on a right-click where the page has none (0)
  field-menu <0|1>             the editing menu of a text field appeared
  picker <0|1>                 the folder picker appeared
  folders <n>                  library folders after picking one in the folder picker
Saves a screenshot for every step as ARTIFACT_PREFIX-<step>.png. Exits non-zero only when the
screen cannot be used or the page never shows what the next step needs.
What is clicked in the page is found by asking it (page_probe.py), in either reading direction;
the native menus and the question are found from what the screen shows of them."""
import ctypes
import os
import sqlite3
import sys
import time

from window_player import Screen, is_magenta, x as xlib, xtst
from x11_window import XWindowAttributes, named, x as x11

Window = ctypes.c_ulong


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

    def grab_area(self, area):
        from PIL import ImageGrab
        image = ImageGrab.grab(xdisplay=self.screen.name).convert("RGB")
        x0, y0, width, height = area
        return image, image.crop((x0, y0, x0 + width, y0 + height))

    def drawn(self, area, ready, seconds=10):
        """The screen and `area`'s picture once a native window there is drawn: `ready(picture)`
        holds and two looks in a row show the same picture (a window is mapped before it is
        painted). None when it never settles."""
        previous = None
        deadline = time.time() + seconds
        while time.time() < deadline:
            image, picture = self.grab_area(area)
            if ready(picture) and previous is not None and list(previous.getdata()) == list(picture.getdata()):
                return image, picture
            previous = picture
            time.sleep(0.1)
        return None

    def menu(self, step, tile):
        """Right-clicks `tile` and returns the centres of the native menu's items, or None."""
        self.right_click(tile.centre)
        menus = self.wait(self.popups, 10)
        if not menus:
            self.full_shot(step)
            print(f"menu {step} 0", flush=True)
            return None
        _, mx, my, mw, mh, _ = max(menus, key=lambda w: w[3] * w[4])
        shown = self.drawn((mx, my, mw, mh), lambda picture: text_rows(picture))
        if shown is None:
            self.full_shot(step)
            print(f"menu {step} 0", flush=True)
            return None
        image, picture = shown
        image.save(f"{self.prefix}-{step}.png")
        items = text_rows(picture)
        print(f"menu {step} {len(items)}", flush=True)
        print(f"menu-align {step} {text_side(picture)}", flush=True)
        return [(mx + mw // 2, my + row) for row in items]

    def choose(self, items, index):
        self.screen.click(items[index])
        self.wait(lambda: not self.popups(), 5)

    def confirmation(self, step, accept):
        """Answers the deletion's yes/no dialog by clicking its button as a user would. The two
        buttons are told apart by their labels in the dialog's bottom row of text, "No" first in
        the reading direction."""
        dialogs = self.wait(self.dialogs, 10)
        if not dialogs:
            self.full_shot(step)
            print(f"confirm {step} 0", flush=True)
            return False
        _, dx, dy, dw, dh, _ = dialogs[0]
        shown = self.drawn((dx, dy, dw, dh), lambda picture: len(button_labels(picture)) == 2)
        if shown is None:
            self.full_shot(step)
            print(f"confirm {step} 0", flush=True)
            return False
        image, picture = shown
        image.save(f"{self.prefix}-{step}.png")
        left, right = button_labels(picture)
        first, second = (right, left) if self.rtl else (left, right)
        chosen = second if accept else first
        self.screen.click((dx + chosen[0], dy + chosen[1]))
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


def inked(picture, yy, background):
    pixels = picture.load()
    return [xx for xx in range(4, picture.size[0] - 4) if sum(abs(pixels[xx, yy][i] - background[i]) for i in range(3)) > 120]


def button_labels(dialog):
    """The centres of the labels in a dialog's bottom row of text, left to right: runs of ink
    apart by more than a word's gap. A separator line between buttons is too thin to count."""
    rows = text_rows(dialog)
    if not rows:
        return []
    width, height = dialog.size
    background = dialog.load()[2, height // 2]
    row = rows[-1]
    columns = set()
    for yy in range(max(0, row - 3), min(height, row + 4)):
        columns.update(inked(dialog, yy, background))
    runs, start, last = [], None, None
    for xx in sorted(columns):
        if start is None:
            start = last = xx
        elif xx - last > 20:
            runs.append((start, last))
            start = last = xx
        else:
            last = xx
    if start is not None:
        runs.append((start, last))
    return [((a + b) // 2, row) for a, b in runs if b - a >= 4]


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


def clipboard_text(display, seconds=10):
    """The text on the clipboard, read as another application pastes it; None when there is none."""
    os.environ["DISPLAY"] = display
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk, Gdk
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    deadline = time.time() + seconds
    while time.time() < deadline:
        text = clipboard.wait_for_text()
        if text:
            return text
        time.sleep(0.2)
    return None


def query(database, sql):
    connection = sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=5)
    try:
        return connection.execute(sql).fetchone()[0]
    finally:
        connection.close()


def poll(database, sql, wanted, seconds=30):
    deadline = time.time() + seconds
    while True:
        value = query(database, sql)
        if value == wanted or time.time() > deadline:
            return value
        time.sleep(0.2)


def required(found, what, window, step):
    """`found`, or the end of the program with a screenshot when the page never showed it."""
    if not found:
        window.full_shot(step)
        sys.exit(f"{what}: {window.screen.probe.last}")
    return found


def main():
    display, prefix, database, opened_record, picked_folder, language = sys.argv[1:7]
    screen = Screen(display)
    probe = screen.probe
    rtl = language == "ar"
    window = Window_(screen, prefix, rtl)

    screen.wait_for_home(prefix)
    if rtl:
        # The settings' language list: Arabic is the twelfth entry after "System default".
        screen.click(required(probe.wait_for(role="button", name=probe.tr("Settings")), "no Settings button", window,
                              "settings"))
        screen.click(required(probe.wait_for(role="combobox", name=probe.tr("Language")), "no language list", window,
                              "language"))
        window.wait(window.popups, 5)
        for _ in range(12):
            screen.key("Down")
        screen.key("Return")
        required(probe.wait_for_page(lambda page: page["lang"] == "ar" and page["dir"] == "rtl"), "Arabic was not picked",
                 window, "language")
        probe.use_language("ar")
        screen.key("Escape")
        required(probe.wait_gone(role="dialog"), "the settings stayed open", window, "settings")
    window.shot("home")
    screen.open_first_folder(prefix)
    tiles = required(screen.tiles(3, 30, drawn=is_magenta), "the gallery shows no picture tiles", window, "gallery")
    window.shot("gallery")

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
        window.wait(lambda: os.path.exists(opened_record), 30)
        opened = open(opened_record).read().strip() if os.path.exists(opened_record) else "-"
        print(f"opened {opened or '-'}", flush=True)

        items = window.menu("menu-dismiss", tiles[1])
        if items:
            screen.key("Escape")
            print(f"dismissed {1 if window.wait(lambda: not window.popups(), 5) else 0}", flush=True)
        else:
            print("dismissed 0", flush=True)

    # Declined, the picture stays: counted once the page has taken the next right-click (its
    # answer to the question came before). Accepted, it goes: counted once the gallery shows it
    # gone, so a declined deletion carried out late still shows.
    pictures = "SELECT COUNT(*) FROM images"
    victim = tiles[2].name
    items = window.menu("menu-delete-declined", tiles[2])
    if items:
        window.choose(items, 7)
        window.confirmation("confirm-declined", accept=False)
    items = window.menu("menu-delete-accepted", tiles[2])
    print(f"pictures declined {query(database, pictures)}", flush=True)
    if items:
        window.choose(items, 7)
        window.confirmation("confirm-accepted", accept=True)
    probe.wait_gone(role="gridcell", name=victim, within={"role": "grid"})
    poll(database, pictures, 2)
    print(f"pictures accepted {query(database, pictures)}", flush=True)
    window.shot("after-delete")

    if not rtl:
        # Where the page has no menu of its own the web view shows none either (the gallery's
        # empty part below its tiles); a text field keeps its editing menu.
        area = required(probe.wait_for(css=".gallery-scroll"), "no gallery area", window, "page-menu")
        left = required(screen.tiles(2), "the gallery lost its tiles", window, "page-menu")
        below = max(t.box[3] for t in left)
        empty = (area.centreX, (below + area.box[3]) // 2)
        window.right_click(empty)
        # Nothing must open: a menu that would is given three seconds to be mapped.
        print(f"page-menu {len(window.wait(window.popups, 3))}", flush=True)
        window.full_shot("page-menu")
        screen.key("Escape")
        window.wait(lambda: not window.popups(), 5)
        field = required(probe.wait_for(role="textbox", name=probe.tr("Search")), "no search field", window, "field-menu")
        window.right_click(field.centre)
        print(f"field-menu {1 if window.wait(window.popups, 10) else 0}", flush=True)
        window.full_shot("field-menu")
        screen.key("Escape")
        window.wait(lambda: not window.popups(), 5)

    # A collection made from a tile's menu in the gallery's own picker, then its item's menu on
    # the collection's page.
    collected = "SELECT COUNT(*) FROM collection_images WHERE is_removed = 0"
    items = window.menu("menu-collection", tiles[1])
    if items:
        window.choose(items, 5)
        picker = {"role": "dialog", "name": probe.tr("Select Collection")}
        name = required(probe.wait_for(role="textbox", within=picker), "the collection picker did not open", window,
                        "picker")
        screen.click(name)
        probe.wait_for(role="textbox", within=picker, where=lambda e: e.focused)
        window.type_text("trips")
        probe.wait_for(role="textbox", within=picker, where=lambda e: e.value == "trips")
        # Enter in the name field creates it, as "Create New Collection" does.
        screen.key("Return")
        # The new collection appears among the picker's entries; choosing it adds the picture.
        screen.click(required(probe.wait_for(role="button", name="trips", within=picker),
                              "the new collection is not offered", window, "picker"))
        probe.wait_gone(**picker)
    print(f"collection {poll(database, collected, 1)}", flush=True)
    features = {"role": "navigation", "name": probe.tr("Features")}
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Collections"), within=features),
                          "no Collections link", window, "collections"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/collections")),
             "the collections did not open", window, "collections")
    # The collection's row, reached with Tab, opens on Enter.
    required(probe.wait_for(role="link", css=".collection-row", text="trips"), "no collection row", window, "collections")
    row = None
    for _ in range(40):
        screen.key("Tab")
        row = probe.wait_for(1, role="link", css=".collection-row", text="trips", where=lambda e: e.focused)
        if row:
            break
    print(f"collection-row-focus {1 if row else 0}", flush=True)
    screen.key("Return")
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/collection?")),
             "Enter on the collection's row did not open it", window, "collection")
    item = required(probe.wait_for(role="gridcell"), "the collection shows no picture", window, "collection")
    items = window.menu("menu-collection-item", item)
    if items:
        window.choose(items, 0)
    print(f"collection-after {poll(database, collected, 0)}", flush=True)
    for back, page in (("Back to collections", "/folder/collections"), ("Back to folder", "/folder?")):
        screen.click(required(probe.wait_for(role="link", name=probe.tr(back)), f"no {back} link", window, "back"))
        required(probe.wait_for_page(lambda p: p["url"].startswith(page)), f"{back} went nowhere", window, "back")

    if not rtl:
        # The folder picker of the home page, answered by typing the folder's path.
        screen.click(required(probe.wait_for(role="link", name=probe.tr("Home")), "no Home link", window, "home"))
        screen.wait_for_home(prefix)
        screen.click(required(probe.wait_for(role="button", name=probe.tr("Add folder")), "no Add folder button",
                              window, "home"))
        picker = window.wait(window.dialogs, 10)
        if picker:
            _, dx, dy, dw, dh, _ = picker[0]
            window.drawn((dx, dy, dw, dh), lambda picture: True)
            window.full_shot("folder-picker")
            window.chord("Control_L", "l")
            window.drawn((dx, dy, dw, dh), lambda picture: True)
            window.type_text(picked_folder + "/")
            window.drawn((dx, dy, dw, dh), lambda picture: True)
            screen.key("Return")
            window.wait(lambda: not window.dialogs(), 10)
            # The page's own folder dialog: Enter in its name field saves it.
            field = required(probe.wait_for(role="textbox", nameContains=probe.tr("Name (optional)"),
                                              within={"role": "dialog"}),
                             "the folder dialog did not open", window, "folder-dialog")
            screen.click(field)
            probe.wait_for(role="textbox", nameContains=probe.tr("Name (optional)"), where=lambda e: e.focused)
            screen.key("Return")
        print(f"picker {1 if picker else 0}", flush=True)
        print(f"folders {poll(database, 'SELECT COUNT(*) FROM folders', 2)}", flush=True)
        window.shot("folders")


if __name__ == "__main__":
    main()
