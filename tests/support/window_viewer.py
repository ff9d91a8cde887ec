"""Opens the pictures of a one-folder library in the desktop window's image viewer the way a user
does, for the desktop window test: the folder from the home page, then each tile's viewer
(double-click), looking at the screen throughout.

usage: window_viewer.py DISPLAY COUNT ARTIFACT_PREFIX [ltr|rtl]
The pictures are magenta (255, 0, 255). For each tile prints "picture <index> <width> <height>":
the size the viewer draws the picture at (0 0 when no picture appears). A right-to-left page is
mirrored, so its folder card sits at the other side and its tiles are looked for along the row.
Saves the gallery and each viewer as ARTIFACT_PREFIX-gallery.png and ARTIFACT_PREFIX-<index>.png.
Exits non-zero only when the screen or the pointer cannot be used, or the gallery never shows its
tiles."""
import sys

from window_player import FOLDER_CARD, TILE_CENTRES, VIEWER, VIEWER_ONLY, Screen, is_magenta, magenta_box

WIDTH = 1100


def tile_centres(image, count):
    """The centres of the first `count` magenta tiles along the first row, left to right."""
    y = TILE_CENTRES[0][1]
    runs, start = [], None
    for xx in range(WIDTH):
        if is_magenta(image.getpixel((xx, y))):
            start = xx if start is None else start
        elif start is not None:
            if xx - start > 80:
                runs.append(((start + xx) // 2, y))
            start = None
    return runs if len(runs) >= count else None


def main():
    screen = Screen(sys.argv[1])
    count = int(sys.argv[2])
    prefix = sys.argv[3]
    rtl = len(sys.argv) > 4 and sys.argv[4] == "rtl"

    screen.wait_for_home(prefix).save(prefix + "-home.png")
    screen.click((WIDTH - FOLDER_CARD[0], FOLDER_CARD[1]) if rtl else FOLDER_CARD)
    screen.move_away()
    image, centres = screen.wait_for(lambda im: tile_centres(im, count), 30)
    image.save(prefix + "-gallery.png")
    if not centres:
        sys.exit("the gallery shows no picture tiles")
    centres = tile_centres(image, count)[:count]
    for index, centre in enumerate(centres):
        screen.click(centre, times=2)
        image, shown = screen.wait_for(lambda im: magenta_box(im, VIEWER_ONLY), 20)
        # The viewer may still be fading in: look once more when the picture is there.
        if shown:
            image, _ = screen.wait_for(lambda im: False, 0.6)
        box = magenta_box(image, VIEWER) if shown else None
        image.save(f"{prefix}-{index}.png")
        print(f"picture {index} {box[2] - box[0] if box else 0} {box[3] - box[1] if box else 0}", flush=True)
        screen.key("Escape")
        screen.wait_for(lambda im: not magenta_box(im, VIEWER_ONLY), 10)


if __name__ == "__main__":
    main()
