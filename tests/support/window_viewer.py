"""Opens the pictures of a one-folder library in the desktop window's image viewer the way a user
does, for the desktop window test: the folder from the home page, then each tile's viewer
(double-click), looking at the screen throughout.

usage: window_viewer.py DISPLAY COUNT ARTIFACT_PREFIX [ltr|rtl]
The pictures are magenta (255, 0, 255). For each tile prints "picture <index> <width> <height>":
the size the viewer draws the picture at (0 0 when no picture appears). The folder card, the tiles
and the viewer are found by asking the page, in either reading direction (the page's language is
the system's).
Saves the gallery and each viewer as ARTIFACT_PREFIX-gallery.png and ARTIFACT_PREFIX-<index>.png.
Exits non-zero only when the screen or the pointer cannot be used, or the page never shows what
the next step needs."""
import sys

from window_player import Screen, below, is_magenta, magenta_box


def main():
    screen = Screen(sys.argv[1], language="ar" if len(sys.argv) > 4 and sys.argv[4] == "rtl" else "en")
    probe = screen.probe
    count = int(sys.argv[2])
    prefix = sys.argv[3]
    viewer = {"role": "dialog", "name": probe.tr("Image viewer")}

    screen.wait_for_home(prefix)
    screen.grab().save(prefix + "-home.png")
    screen.open_first_folder(prefix)
    tiles = screen.tiles(count, 30, drawn=is_magenta)
    screen.grab().save(prefix + "-gallery.png")
    if not tiles:
        sys.exit(f"the gallery shows no picture tiles: {probe.last}")
    # The tiles are magenta too while the viewer's backdrop is still fading in.
    tiles_bottom = max(t.box[3] for t in tiles)
    for index in range(count):
        screen.click(screen.tiles(count)[index], times=2)
        box = None

        def settled():
            # The viewer's picture drawn below the tiles, then the same size in two looks in a
            # row (the viewer may still be fading in).
            nonlocal box
            picture = probe.wait_for(0, reachable=False, css="img", within=viewer, where=lambda e: e.width > 20)
            image = screen.grab()
            seen = picture and magenta_box(image, below(picture.box, tiles_bottom))
            again = magenta_box(image, picture.box) if seen else None
            stable = again is not None and again == box
            box = again
            return stable
        probe.wait_until(settled, 20, pause=0.3)
        screen.grab().save(f"{prefix}-{index}.png")
        print(f"picture {index} {box[2] - box[0] if box else 0} {box[3] - box[1] if box else 0}", flush=True)
        screen.key("Escape")
        if not probe.wait_gone(15, **viewer):
            sys.exit(f"the image viewer did not close: {probe.last}")


if __name__ == "__main__":
    main()
