"""Opens a phone-sized HEIC picture from the gallery of the desktop window and watches the viewer
from the double-click until the picture is drawn, for the desktop window test: the viewer must
show its loading tile all the while, never an empty dimmed screen.

usage: window_loading.py DISPLAY ARTIFACT_PREFIX
The library holds one folder whose only picture is bright green (0, 255, 0). Prints
"frames <looked> empty <frames without tile or picture> picture <milliseconds to the picture, or -1>"
and saves the first empty frame (if any) as ARTIFACT_PREFIX-empty.png and the last as
ARTIFACT_PREFIX-last.png. Exits non-zero only when the gallery never shows the tile."""
import sys
import time

from window_player import Screen


def is_green(p):
    return p[1] > 200 and p[0] < 60 and p[2] < 60


def state(image, centre):
    p = image.getpixel(centre)
    if is_green(p):
        return "picture"
    if min(p) > 200:
        return "gallery"
    # The dimmed page with nothing over it: an even grey. The loading tile is darker (or the
    # picture's own thumbnail, dimmed, which is green).
    if max(p) - min(p) < 12 and 30 < p[0] < 90:
        return "empty"
    return "loading"


def main():
    screen = Screen(sys.argv[1])
    prefix = sys.argv[2]

    screen.open_first_folder(prefix)
    tiles = screen.tiles(1, 30, drawn=is_green)
    if not tiles:
        screen.grab().save(prefix + "-gallery.png")
        sys.exit(f"the gallery shows no green tile: {screen.probe.last}")
    # The viewer centres its picture (and its loading tile) in the window.
    view = screen.probe.page()["viewport"]
    centre = (view["x"] + view["width"] // 2, view["y"] + view["height"] // 2)
    screen.click(tiles[0], times=2)
    opened = time.monotonic()
    looked, empty, picture = 0, 0, -1
    # A busy machine converts the picture slowly: a generous bound, left as soon as it is drawn.
    while time.monotonic() - opened < 60:
        image = screen.grab()
        now = state(image, centre)
        looked += 1
        if now == "empty":
            if empty == 0:
                image.save(prefix + "-empty.png")
            empty += 1
        if now == "picture":
            picture = round((time.monotonic() - opened) * 1000)
            break
    image.save(prefix + "-last.png")
    print(f"frames {looked} empty {empty} picture {picture}", flush=True)


if __name__ == "__main__":
    main()
