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

from window_player import FOLDER_CARD, Screen

CENTRE = (550, 400)


def is_green(p):
    return p[1] > 200 and p[0] < 60 and p[2] < 60


def state(image):
    p = image.getpixel(CENTRE)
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

    screen.wait_for_home(prefix)
    screen.click(FOLDER_CARD)
    screen.move_away()
    image, found = screen.wait_for(lambda im: [x for x in range(240, 1100, 4) if is_green(im.getpixel((x, 157)))], 30)
    if not found:
        image.save(prefix + "-gallery.png")
        sys.exit("the gallery shows no green tile")
    screen.click(((found[0] + found[-1]) // 2, 157), times=2)
    opened = time.monotonic()
    looked, empty, picture = 0, 0, -1
    while time.monotonic() - opened < 20:
        image = screen.grab()
        now = state(image)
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
