"""Looks at labels and sentences of the desktop window that long and East Asian languages used to
break or overflow, for the desktop window test: the gallery's help lines, a collection's export
button, the settings' help, a long paragraph of them and the assistants tab's note, the
favourites page's "Next" and the activity dialog's "Indexed" tab, in the system's language.

usage: window_layout.py DISPLAY ARTIFACT_PREFIX LANGUAGE COLLECTION
The library holds one folder of pictures and an empty collection named COLLECTION. Prints one
line per fact, for the test to judge:
  text <step> <lines> <broken> <overflows>   a text drawn in <lines> lines, <broken> of its line
                                             breaks inside a word, any of its characters drawn
                                             outside its box (0|1)
  shown <step> <line>|<line>...              the same text as drawn, for a reader of the log
  copied <0|1> <breaks>         the settings' long paragraph, selected and copied, is on the
                                clipboard as written (1), with <breaks> zero-width spaces in it
  paging <next height> <previous height> <page text height>   the favourites page's paging row
  tabs <indexed height> <recovery height>                     the activity dialog's two tabs
  tab-overflow <0|1>            ink of the selected tab's label outside its highlight
A break is inside a word when the engine's word segmenter ends no word there, or when it cuts one
of WHOLE_WORDS. Saves ARTIFACT_PREFIX-gallery.png, -gallery-tip.png, -collection.png, -settings.png,
-settings-inference.png, -settings-assistants.png, -favourites.png and -activity.png. Exits
non-zero only when the screen cannot be used or the page never shows what the next step needs."""
import sys

from window_player import Screen
from window_services import Window_, clipboard_text

# Words of the texts looked at that the window used to cut ("メニュ/ー", "選/択", "エクスポ/ート", a
# figure and its counter "1/回だけ"),
# and katakana words the segmenter does not know, which it cuts into letters of its own.
WHOLE_WORDS = ["エクスポート", "メニュー", "選択", "コンテキスト", "クリック", "フォルダー", "ギャラリー", "サムネイル",
               "サイズ", "コレクション", "ダウンロード", "アカウント", "モデル", "ライブラリ", "再起動", "顔検出",
               "アクセラレーション", "1回だけ"]


def inside_words(lines):
    """The line breaks of a text drawn as `lines` (the probe's) that fall inside a word."""
    text = "".join(lines["lines"])
    ends = set(lines["wordEnds"])
    breaks = []
    at = 0
    for line in lines["lines"][:-1]:
        at += len(line)
        breaks.append(at)
    broken = [b for b in breaks if ends and b not in ends]
    for word in WHOLE_WORDS:
        start = text.find(word)
        while start >= 0:
            broken += [b for b in breaks if start < b < start + len(word) and b not in broken]
            start = text.find(word, start + 1)
    return broken


def main():
    display, prefix, language, collection = sys.argv[1:5]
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

    def highlighted(tab):
        """Whether the screen shows the selected tab's pale purple highlight at `tab`'s start."""
        start_x = tab.box[2] - 3 if probe.page()["dir"] == "rtl" else tab.box[0] + 3
        return lambda image: (lambda p: p[0] < 245 and p[2] > 240 and p[1] < 235)(image.getpixel((start_x, tab.centreY)))

    def measure(step, english, **query):
        """Prints how the first rendered element matching `query` whose text is `english` in the
        page's language is drawn in lines."""
        element = required(probe.wait_for(reachable=False, lines=True, text=probe.tr(english), **query),
                           f"no text {english!r}", step)
        lines = element.lines
        print(f"text {step} {len(lines['lines'])} {len(inside_words(lines))} {1 if lines['overflows'] else 0}", flush=True)
        print(f"shown {step} {'|'.join(lines['lines'])}", flush=True)
        return element

    screen.open_first_folder(prefix)
    # The gallery's sidebar and its help lines.
    required(screen.tiles(1), "the gallery shows no tile", "gallery")
    drawn_shot("gallery", lambda image: min(image.getpixel(screen.tiles(1)[0].centre)) < 100)
    measure("gallery-click-help", "Click to select, double-click to view", css=".help")
    measure("gallery-menu-help", "Right-click for context menu", css=".help")
    # A feature's tip, which the stylesheet draws from the help button's attribute while the pointer
    # rests on it: looked at in its screenshot (the probe reads no generated text).
    tip_text = probe.tr("Collections are curated manually and can be exported into folders")
    tip = required(probe.wait_for(role="button", name=tip_text), "no help button for the collections", "gallery")
    row = required(probe.wait_for(css=".feature-link", where=lambda e: e.box[1] <= tip.centreY <= e.box[3]),
                   "no row of the collections' help button", "gallery")
    screen.click(tip)
    # The tip's dark background, in its padding below the row's start.
    drawn_shot("gallery-tip", lambda image: image.getpixel((int(row.x) + 4, int(row.box[3]) + 3)) == (0x29, 0x26, 0x33))
    screen.move_away()

    # The collection's export button, on one line, beside the same help lines.
    features = {"role": "navigation", "name": probe.tr("Features")}
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Collections"), within=features),
                          "no Collections link", "collections"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/collections")),
             "the collections did not open", "collections")
    screen.click(required(probe.wait_for(role="link", css=".collection-row", text=collection), "no collection row",
                          "collections"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/collection?")),
             "the collection did not open", "collection")
    export = required(probe.wait_for(role="button", name=probe.tr("Export to folder"), where=lambda e: not e.disabled),
                      "no export button", "collection")
    measure("export-button", "Export to folder", role="button")
    drawn_shot("collection", lambda image: min(image.getpixel((export.x + 3, export.centreY))) < 200)
    measure("collection-menu-help", "Right-click for context menu", css=".help")
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Back to collections")), "no way back", "collection"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/collections")),
             "the collections did not open again", "collections")
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Back to folder")), "no way back", "collections"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder?")), "the folder did not open", "collections")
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

    # The settings: a field's help line, then the inference tab's long paragraph, which wraps.
    screen.click(required(probe.wait_for(role="button", name=probe.tr("Settings")), "no Settings button", "home"))
    settings = {"role": "dialog", "name": probe.tr("App Settings")}
    required(probe.wait_for(**settings), "the settings did not open", "settings")
    general = required(probe.wait_for(role="tab", name=probe.tr("General"), within=settings, where=lambda e: e.selected),
                       "the General tab is not selected", "settings")
    measure("settings-help", "Default thumbnail size for folder galleries.", css=".help")
    drawn_shot("settings", highlighted(general))
    screen.click(required(probe.wait_for(role="tab", name=probe.tr("Inference"), within=settings), "no Inference tab",
                          "settings"))
    inference = required(probe.wait_for(role="tab", name=probe.tr("Inference"), within=settings, where=lambda e: e.selected),
                         "the Inference tab was not selected", "settings")
    measure("settings-choose", "Choose where Zelm runs AI processing.", css="p")
    measure("settings-backend-help", "Applies to local search, indexing, and face detection on the next operation. "
            "No restart required. CPU is used when acceleration is unavailable.", css=".help")
    long_text = ("Cloud processing, the default, works only with a connected Zelm account. Without one, choose Local "
                 "and supply the models: download them below or place them in the models folder of the library.")
    paragraph = measure("settings-paragraph", long_text, css="p")
    screen.move_away()
    drawn_shot("settings-inference", highlighted(inference))
    # The paragraph selected and copied: the clipboard holds its text as written.
    screen.click(paragraph, times=3)
    Window_(screen, prefix, probe.page()["dir"] == "rtl").chord("Control_L", "c")
    copied = (clipboard_text(display) or "").strip()
    print(f"copied {1 if copied == probe.tr(long_text) else 0} {copied.count(chr(0x200b))}", flush=True)
    # The assistants tab's note, whose "1回だけ" kept a figure apart from its counter.
    screen.click(required(probe.wait_for(role="tab", name=probe.tr("AI assistants (paid)"), within=settings),
                          "no assistants tab", "settings"))
    assistants = required(probe.wait_for(role="tab", name=probe.tr("AI assistants (paid)"), within=settings,
                                         where=lambda e: e.selected), "the assistants tab was not selected", "settings")
    measure("settings-assistants", "Once an assistant is connected, keep Zelm running. Assistants share this "
            "application's process, so the models are loaded only once. When Zelm has been quit, assistant calls "
            "return an error instead of starting it in the background.", css=".help")
    screen.move_away()
    drawn_shot("settings-assistants", highlighted(assistants))
    screen.key("Escape")
    required(probe.wait_gone(role="dialog"), "the settings stayed open", "settings")

    screen.click(required(probe.wait_for(role="button", name=probe.tr("Activity and recovery")), "no activity button", "home"))
    dialog = {"role": "dialog", "name": probe.tr("Activity and recovery")}
    screen.click(required(probe.wait_for(role="tab", name=probe.tr("Indexed"), within=dialog), "no Indexed tab", "activity"))
    tab = required(probe.wait_for(role="tab", name=probe.tr("Indexed"), within=dialog, where=lambda e: e.selected),
                   "the Indexed tab was not selected", "activity")
    other = probe.wait_for(role="tab", name=probe.tr("Recovery"), within=dialog)
    screen.move_away()
    # The selected tab's highlight, drawn: its pale purple at the tab's start.
    image = drawn_shot("activity", highlighted(tab))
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
