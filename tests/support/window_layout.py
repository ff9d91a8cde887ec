"""Looks at labels of the desktop window that long and East Asian languages used to break or
overflow, for the desktop window test: the favourites page's "Next" and the activity dialog's
"Indexed" tab, in the system's language.

usage: window_layout.py DISPLAY ARTIFACT_PREFIX LANGUAGE
The library holds one folder of pictures. Prints one line per fact, for the test to judge:
  paging <next height> <previous height> <page text height>   the favourites page's paging row
  tabs <indexed height> <recovery height>                     the activity dialog's two tabs
  tab-overflow <0|1>            ink of the selected tab's label outside its highlight
Saves ARTIFACT_PREFIX-gallery.png, -favourites.png and -activity.png. Exits non-zero only when
the screen cannot be used or the page never shows what the next step needs."""
import sys

from window_player import Screen


def main():
    display, prefix, language = sys.argv[1:4]
    screen = Screen(display, language=language)
    probe = screen.probe

    def required(found, what, step):
        if not found:
            screen.grab().save(f"{prefix}-{step}.png")
            sys.exit(f"{what}: {probe.last}")
        return found

    def drawn_shot(step, ready):
        """The screen once ready(image) holds (it shows the page some frames after the page says
        so), saved; None when it never does."""
        image = probe.wait_until(lambda: (lambda now: now if ready(now) else None)(screen.grab()), 10)
        (image or screen.grab()).save(f"{prefix}-{step}.png")
        return image

    screen.open_first_folder(prefix)
    # The gallery's sidebar, its help lines among them, for a look at how they break.
    required(screen.tiles(1), "the gallery shows no tile", "gallery")
    drawn_shot("gallery", lambda image: min(image.getpixel(screen.tiles(1)[0].centre)) < 100)
    features = {"role": "navigation", "name": probe.tr("Features")}
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Favorites"), within=features), "no Favorites link",
                          "favourites"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/favorites")), "the favourites did not open",
             "favourites")
    next_button = required(probe.wait_for(role="button", name=probe.tr("Next"), reachable=False), "no Next button",
                           "favourites")
    previous = required(probe.wait_for(role="button", name=probe.tr("Previous"), reachable=False), "no Previous button",
                        "favourites")
    page_text = required(probe.wait_for(css=".paging span", reachable=False), "no page number", "favourites")
    drawn_shot("favourites", lambda image: min(image.getpixel((next_button.x + 2, next_button.centreY))) < 250)
    print(f"paging {next_button.height} {previous.height} {page_text.height}", flush=True)

    screen.click(required(probe.wait_for(role="link", name=probe.tr("Back to folder")), "no way back", "favourites"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder?")), "the folder did not open", "favourites")
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Home")), "no Home link", "home"))
    screen.wait_for_home(prefix)
    screen.click(required(probe.wait_for(role="button", name=probe.tr("Activity and recovery")), "no activity button", "home"))
    dialog = {"role": "dialog", "name": probe.tr("Activity and recovery")}
    screen.click(required(probe.wait_for(role="tab", name=probe.tr("Indexed"), within=dialog), "no Indexed tab", "activity"))
    tab = required(probe.wait_for(role="tab", name=probe.tr("Indexed"), within=dialog, where=lambda e: e.selected),
                   "the Indexed tab was not selected", "activity")
    other = probe.wait_for(role="tab", name=probe.tr("Recovery"), within=dialog)
    screen.move_away()
    # The selected tab's highlight, drawn: its pale purple at the tab's start.
    start_x = tab.box[2] - 3 if probe.page()["dir"] == "rtl" else tab.box[0] + 3
    image = drawn_shot("activity", lambda im: (lambda p: p[0] < 245 and p[2] > 240 and p[1] < 235)(im.getpixel((start_x, tab.centreY))))
    print(f"tabs {tab.height} {other.height if other else 0}", flush=True)
    # The label's dark ink beside the highlight, on the side its text runs to.
    overflow = 0
    if image is not None:
        xs = range(tab.box[2] + 1, tab.box[2] + 12) if probe.page()["dir"] != "rtl" else range(tab.box[0] - 12, tab.box[0] - 1)
        for xx in xs:
            for yy in range(int(tab.box[1]) + 2, int(tab.box[3]) - 2):
                p = image.getpixel((xx, yy))
                if max(p) < 160:
                    overflow = 1
    print(f"tab-overflow {overflow}", flush=True)


if __name__ == "__main__":
    main()
