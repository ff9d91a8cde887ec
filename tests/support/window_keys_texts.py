"""Looks at the keyboard and the texts of the desktop window in a right-to-left and a Japanese
interface, for the desktop window test: the home page's folder card, the image viewer's arrow
keys, and the deletion's native question with its lines as GTK wraps them.

usage: window_keys_texts.py DISPLAY ARTIFACT_PREFIX LANGUAGE
The page is in LANGUAGE (the system's); the library holds one folder of three pictures, named
"Media" (Latin letters, shorter than its path). Prints one line per fact, for the test to judge:
  name-side <left|right|none>   the side on which the folder's short name lines up with its longer
                                path below it, as drawn
  next-side <left|right>        the side of the viewer its "Next image" button is on
  next-key <key>                the arrow key that shows the next picture ("Left", "Right", or
                                "none" when neither does)
  question-lines <n>            the lines GTK drew the deletion's question in
  question-broken <n>           of their breaks, those that fall inside a phrase of the page's
                                (not after a space, a line's end or a phrase break)
  question-shown <line>|...     the lines, for a reader of the log
Saves ARTIFACT_PREFIX-home.png, -viewer.png and -question.png. Exits non-zero only when the screen
cannot be used or the page never shows what the next step needs."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from window_accessibility import _children  # noqa: E402
from window_player import Screen, is_magenta  # noqa: E402
from window_services import Window_  # noqa: E402

PHRASE_BREAK = "\u200b"


def ink(image, element):
    """(first, last) column of the screen where `element`'s text is drawn, or None."""
    x0, y0, x1, y1 = (int(v) for v in element.box)
    picture = image.crop((x0, y0, x1, y1))
    pixels = picture.load()
    background = pixels[0, 0]
    inked = [xx for xx in range(picture.width) for yy in range(picture.height)
             if sum(abs(pixels[xx, yy][i] - background[i]) for i in range(3)) > 200]
    return (x0 + min(inked), x0 + max(inked)) if inked else None


def side(shorter, longer):
    """The side on which the ink of a shorter line lines up with a longer one's."""
    left = abs(shorter[0] - longer[0]) <= 4
    right = abs(shorter[1] - longer[1]) <= 4
    return "right" if right and not left else "left" if left and not right else "none"


def all_roles(node, role, depth=0):
    """Every element of `role` inside `node`."""
    found = []
    if node is None or depth > 40:
        return found
    for child in _children(node):
        try:
            if child is not None and child.get_role() == role:
                found.append(child)
        except gi.repository.GLib.Error:
            continue
        found += all_roles(child, role, depth + 1)
    return found


def alerts(application="kestrova"):
    """The application's open message dialogs, as accessible objects."""
    found = []
    for app in _children(Atspi.get_desktop(0)):
        try:
            if app is None or app.get_name() != application:
                continue
            found += [w for w in _children(app) if w is not None and w.get_role() in (Atspi.Role.ALERT, Atspi.Role.DIALOG)]
        except gi.repository.GLib.Error:
            continue
    return found


def label_lines(label):
    """The lines GTK drew a label's text in, read through its accessible text."""
    text = label.get_text_iface() or label
    length = Atspi.Text.get_character_count(text)
    lines, offset = [], 0
    while offset < length:
        # Asked at a line's first character, GTK answers with the line before: one further in.
        piece = Atspi.Text.get_text_at_offset(text, offset + (1 if offset else 0), Atspi.TextBoundaryType.LINE_START)
        if piece.end_offset <= offset:
            break
        lines.append(piece.content)
        offset = piece.end_offset
    return lines


def main():
    display, prefix, language = sys.argv[1:4]
    screen = Screen(display, language=language)
    probe = screen.probe
    rtl = language in ("ar", "he")
    window = Window_(screen, prefix, rtl)

    def required(found, what, step):
        if not found:
            window.full_shot(step)
            sys.exit(f"{what}: {probe.last}")
        return found

    required(probe.wait_for_page(lambda page: page["lang"] == language), f"the page is not in {language}", "home")
    screen.wait_for_home(prefix)
    # The name's line and the path's line below it, as drawn: where their letters' ink begins and
    # ends. The short name lines up with the longer path on one side only.
    name = required(probe.wait_for(css=".folder-title", reachable=False), "no folder name", "home")
    path = required(probe.wait_for(css=".folder-path", reachable=False), "no folder path", "home")
    image = probe.wait_until(lambda: (lambda shot: shot if ink(shot, name) and ink(shot, path) else None)(screen.grab()), 10)
    window.shot("home")
    print(f"name-side {side(ink(image, name), ink(image, path)) if image else 'none'}", flush=True)

    screen.open_first_folder(prefix)
    tiles = required(screen.tiles(3, 30, drawn=is_magenta), "the gallery shows no picture tiles", "gallery")
    viewer = {"role": "dialog", "name": probe.tr("Image viewer")}
    screen.click(tiles[0], times=2)
    required(probe.wait_for(**viewer), "the viewer did not open", "viewer")
    counter = lambda: (probe.find(css=".viewer-counter") or [None])[0]
    required(probe.wait_until(lambda: counter() and counter().text.startswith("1 /"), 10), "the viewer's counter is not at 1", "viewer")
    next_button = required(probe.wait_for(role="button", name=probe.tr("Next image"), within=viewer), "no Next button", "viewer")
    print(f"next-side {'left' if next_button.centreX < probe.page()['viewport']['width'] / 2 else 'right'}", flush=True)
    # The viewer's dimmed backdrop drawn over the page's pale corner.
    probe.wait_until(lambda: max(screen.grab().getpixel((3, 3))) < 120, 10)
    window.shot("viewer")
    screen.key("Left")
    after = probe.wait_until(lambda: (lambda c: c if c and not c.text.startswith("1 /") else None)(counter()), 10)
    went = after.text.split("/")[0].strip() if after else "1"
    # From the first of three, the next picture is the second and the previous one the third.
    print(f"next-key {'Left' if went == '2' else 'Right' if went == '3' else 'none'}", flush=True)
    screen.key("Escape")
    required(probe.wait_gone(15, **viewer), "the viewer did not close", "viewer")

    # The deletion's question for one picture, as GTK wraps its lines, then declined.
    screen.click(required(screen.tiles(1), "no tile", "question")[0])
    required(probe.wait_for(role="gridcell", where=lambda e: e.selected), "the tile was not selected", "question")
    screen.move_away()
    screen.key("Delete")
    dialogs = window.wait(window.dialogs, 10)
    lines = []
    label = None
    if dialogs:
        window.full_shot("question")
        # The message is the dialog's longest label (its buttons' labels are words).
        labels = probe.wait_until(lambda: [found for dialog in alerts() for found in all_roles(dialog, Atspi.Role.LABEL)], 10)
        if labels:
            label = max(labels, key=lambda node: len(node.get_name() or ""))
    if label is not None:
        lines = label_lines(label)
    broken = sum(1 for line in lines[:-1] if not line.endswith((PHRASE_BREAK, " ", "\n")))
    print(f"question-lines {len(lines)}", flush=True)
    print(f"question-broken {broken}", flush=True)
    print(f"question-shown {'|'.join(line.replace(PHRASE_BREAK, '').rstrip() for line in lines) or '-'}", flush=True)
    if dialogs:
        window.confirmation("question-answered", accept=False)


if __name__ == "__main__":
    main()
