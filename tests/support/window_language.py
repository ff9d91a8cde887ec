"""Looks at the native parts of the desktop window in the interface language, for the desktop
window test: a tile's menu, the deletion's question, a text field's editing menu and the
add-folder chooser, the way a user meets them.

usage: window_language.py DISPLAY ARTIFACT_PREFIX LANGUAGE SYSTEM
LANGUAGE is the interface language the window is to show; SYSTEM is the system's language. When
the page opens in another language than LANGUAGE, the user first picks LANGUAGE in the settings
(the choice stays for later runs on the same library). The
library holds one folder of three pictures. Prints one line per fact, for the test to judge:
  menu-opens <step> <left|right>   the side of the pointer a native menu opened on
  menu-align <step> <left|right>   the side its texts line up on
  menu <step> <items>              its items (0: none appeared)
  question-align <left|right|none> the side every line of the deletion's question lines up on
  question-lines <n>               the lines of text above its buttons
  chooser <0|1>                    the add-folder chooser appeared (its picture: ARTIFACT_PREFIX-chooser.png)
  chooser-words <found>/<of>       of GTK's words for the chooser's parts in LANGUAGE (its catalogue's),
                                   how many the chooser shows, read through the accessibility bus
  chooser-english <n>              how many of them it shows in English instead
  chooser-missing <words>          the words it does not show, "|" between them
  chooser-shown <texts>            every text it shows, "|" between them
Saves a screenshot for every step as ARTIFACT_PREFIX-<step>.png. Exits non-zero only when the
screen cannot be used or the page never shows what the next step needs."""
import sys

from window_accessibility import gtk_words, shown_texts, wait_for_dialog
from window_player import Screen, is_magenta
from window_services import Window_, text_rows

# GTK's texts of the add-folder chooser's parts: its buttons, its places and its list's heads.
CHOOSER_WORDS = ["_Cancel", "_Open", "Create Folder", "Recent", "Home", "Desktop", "Other Locations", "Name", "Size",
                 "Modified"]

# The settings' language list, in its order after "System default".
LANGUAGES = ["en", "es", "ru", "de", "fr", "ja", "zh", "pt", "it", "pl", "ko", "ar", "nl", "et", "sr", "th", "tr", "vi",
             "he", "hi"]


def ink_runs(picture, rows):
    """(first, last) inked column of each of `rows` in a native window's picture."""
    width, height = picture.size
    pixels = picture.load()
    background = pixels[2, height // 2]
    runs = []
    for yy in rows:
        inked = [xx for xx in range(4, width - 4) if sum(abs(pixels[xx, yy][i] - background[i]) for i in range(3)) > 120]
        if inked:
            runs.append((min(inked), max(inked)))
    return runs


def main():
    display, prefix, language, system = sys.argv[1:5]
    screen = Screen(display, language=system)
    probe = screen.probe
    rtl = language in ("ar", "he")
    window = Window_(screen, prefix, rtl)
    # The language the page opened in (once its folder card is drawn, the page has chosen it):
    # the system's, or one the user picked in an earlier run.
    required_card = probe.wait_for(60, css=".folder-link")
    if required_card is None:
        window.full_shot("home")
        sys.exit(f"the home page shows no folder card: {probe.last}")
    probe.use_language(probe.page()["lang"] or system)
    pick = probe.language != language

    def required(found, what, step):
        if not found:
            window.full_shot(step)
            sys.exit(f"{what}: {probe.last}")
        return found

    if pick:
        screen.click(required(probe.wait_for(role="button", name=probe.tr("Settings")), "no Settings button", "settings"))
        screen.click(required(probe.wait_for(role="combobox", name=probe.tr("Language")), "no language list", "language"))
        window.wait(window.popups, 5)
        for _ in range(LANGUAGES.index(language) + 1):
            screen.key("Down")
        screen.key("Return")
        required(probe.wait_for_page(lambda page: page["lang"] == language), f"{language} was not picked", "language")
        screen.key("Escape")
        required(probe.wait_gone(role="dialog"), "the settings stayed open", "settings")
    probe.use_language(language)
    required(probe.wait_for_page(lambda page: page["lang"] == language), f"the page is not in {language}", "home")
    screen.wait_for_home(prefix)
    window.shot("home")

    def menu_at(step, element):
        """Right-clicks `element`; prints the side the menu opened on; the items' centres or None."""
        items = window.menu(step, element)
        menus = window.popups()
        if menus:
            _, mx, my, mw, mh, _ = max(menus, key=lambda w: w[3] * w[4])
            pointer = element.centre[0]
            side = "left" if mx + mw <= pointer + 8 else "right" if mx >= pointer - 8 else "over"
            print(f"menu-opens {step} {side}", flush=True)
        return items

    screen.open_first_folder(prefix)
    tiles = required(screen.tiles(3, 30, drawn=is_magenta), "the gallery shows no picture tiles", "gallery")
    window.shot("gallery")

    # A tile's menu, then its "Delete": the question, looked at, then declined.
    items = menu_at("tile", tiles[0])
    if items:
        window.choose(items, 7)
        dialogs = window.wait(window.dialogs, 10)
        if dialogs:
            _, dx, dy, dw, dh, _ = dialogs[0]
            shown = window.drawn((dx, dy, dw, dh), lambda picture: len(text_rows(picture)) >= 3)
            if shown:
                image, picture = shown
                image.save(f"{prefix}-question.png")
                # The lines above the buttons' row: the message's own.
                runs = ink_runs(picture, text_rows(picture)[:-1])
                starts = [a for a, _ in runs]
                ends = [b for _, b in runs]
                side = "none"
                if len(runs) >= 2:
                    if max(ends) - min(ends) <= 6 and max(starts) - min(starts) > 6:
                        side = "right"
                    elif max(starts) - min(starts) <= 6:
                        side = "left"
                print(f"question-lines {len(runs)}", flush=True)
                print(f"question-align {side}", flush=True)
        window.confirmation("question-answered", accept=False)

    # The search field's editing menu: the page's own, in its language and direction.
    field = required(probe.wait_for(role="textbox", name=probe.tr("Search")), "no search field", "field")
    if menu_at("field", field):
        screen.key("Escape")
        window.wait(lambda: not window.popups(), 5)

    # The add-folder chooser of the home page, in the interface language.
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Home")), "no Home link", "home"))
    screen.wait_for_home(prefix)
    screen.click(required(probe.wait_for(role="button", name=probe.tr("Add folder")), "no Add folder button", "home"))
    chooser = window.wait(window.dialogs, 10)
    print(f"chooser {1 if chooser else 0}", flush=True)
    if chooser:
        _, dx, dy, dw, dh, _ = chooser[0]
        window.drawn((dx, dy, dw, dh), lambda picture: len(text_rows(picture)) >= 3)
        window.full_shot("chooser")
        dialog = wait_for_dialog()
        shown = shown_texts(dialog) if dialog else set()
        words = gtk_words(language, CHOOSER_WORDS)
        english = gtk_words("en", CHOOSER_WORDS)
        found = [m for m in CHOOSER_WORDS if words[m] in shown]
        leaked = [m for m in CHOOSER_WORDS if english[m] != words[m] and english[m] in shown]
        print(f"chooser-words {len(found)}/{len(CHOOSER_WORDS)}", flush=True)
        print(f"chooser-english {len(leaked)}", flush=True)
        print(f"chooser-missing {'|'.join(words[m] for m in CHOOSER_WORDS if m not in found) or '-'}", flush=True)
        print(f"chooser-shown {'|'.join(sorted(shown)) or '-'}", flush=True)
        screen.key("Escape")
        window.wait(lambda: not window.dialogs(), 10)


if __name__ == "__main__":
    main()
