"""Uses the gallery of a large folder in the desktop window the way a user does, for the desktop
window test: scrolls the Images tab, visits Videos and comes back; types into Search while the
wheel loads pages; types a range of dates without applying it and loads the rest of the folder
with End; then works the date fields' calendar and "Apply Filters"; and opens the ungrouped
pictures from the groups page with the keyboard.

usage: window_gallery_query.py DISPLAY ARTIFACT_PREFIX COUNT
The library holds one folder of COUNT pictures, all made today, and no videos. Prints one line
per fact, for the test to judge:
  place-before <n>              pictures in view after the PageDown presses
  place-kept <0|1>              the same pictures are in view after Videos and back to Images
  typed-search <text>           what Search holds after "sunsetbeach" was typed a letter at a
                                time, each while the grid was loading a page
  busy-letters <n>              how many of those letters were typed while a page loaded
  loaded <n>                    pictures the grid holds once End stops bringing more, with a
                                range of dates typed and a search text, neither applied
  still-typed <0|1>             the fields still hold what was typed
  calendar-escape <0|1>         Escape closed the start date's calendar ...
  calendar-focus <0|1>          ... and the focus is back in the start date's field
  calendar-outside <0|1>        a click elsewhere in the sidebar closed it
  refused <0|1>                 "Apply Filters" with a start date that names no day says so
                                under that field, and under no other
  refused-tiles <n>             pictures shown after that refusal (nothing was applied)
  applied-eight-digits <0|1>    the start date typed as eight digits is taken: "Apply Filters"
                                then empties the grid, and no field is marked wrong
  ungrouped-count <text>        what the groups page says of the ungrouped pictures
  row-enter <0|1>               Enter on that row, reached with Tab, opened it
  error-display <0|1>           an error display appeared at some point
Saves ARTIFACT_PREFIX-<step>.png along the way. Exits non-zero only when the screen cannot be
used or the page never shows what the next step needs."""
import sys
import time

from window_keys_dates import chord, type_text
from window_player import Screen, xtst, x as xlib


def wheel(screen, point, notches):
    """Turns the wheel down over a point of the screen, one notch at a time."""
    xtst.XTestFakeMotionEvent(screen.display, -1, int(point[0]), int(point[1]), 0)
    for _ in range(notches):
        xtst.XTestFakeButtonEvent(screen.display, 5, 1, 0)
        xtst.XTestFakeButtonEvent(screen.display, 5, 0, 0)
    xlib.XSync(screen.display, 0)


def main():
    display, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    screen = Screen(display)
    probe = screen.probe
    errors = []

    def shot(step):
        screen.grab().save(f"{prefix}-{step}.png")

    def required(found, what, step):
        if not found:
            shot(step)
            sys.exit(f"{what}: {probe.last}")
        return found

    def in_view():
        if probe.find(role="alertdialog"):
            errors.append(1)
        return {t.name: t.y for t in probe.find(role="gridcell", within={"role": "grid"}) if t.reachable}

    def changed(before, seconds=10):
        return probe.wait_until(lambda: (lambda now: now if now and now != before else None)(in_view()), seconds)

    def loaded():
        """The pictures the grid holds: the drawn row with tiles furthest down, by its place in the
        grid, and the tiles in it."""
        grid = probe.find(role="grid")
        rows = [r for r in probe.find(css=".media-row") if r.height > 0]
        if not grid or not rows:
            return 0
        tiles = probe.find(role="gridcell", within={"role": "grid"})
        filled = [r for r in rows if any(r.y <= t.centreY <= r.y + r.height for t in tiles)]
        if not filled:
            return 0
        last = max(filled, key=lambda r: r.y)
        first = min(filled, key=lambda r: r.y)
        columns = sum(1 for t in tiles if first.y <= t.centreY <= first.y + first.height)
        in_last = sum(1 for t in tiles if last.y <= t.centreY <= last.y + last.height)
        index = round((last.y - grid[0].y) / last.height)
        return index * columns + in_last

    def focus_grid():
        """A click in the gap at a drawn row's edge: the grid's scroller takes the focus."""
        scroller = required(probe.wait_for(css=".gallery-scroll"), "no grid", "gallery")
        # A row whose top edge lies in the scroller's view: the gap is clicked just below it.
        row = required(probe.wait_for(css=".media-row", where=lambda r: r.height > 0 and scroller.y + 2 <= r.y
                                      and r.y + 6 < scroller.box[3]), "no row of tiles", "gallery")
        tile = required(probe.wait_for(role="gridcell", where=lambda t: row.y <= t.centreY <= row.y + row.height), "no tile", "gallery")
        screen.click((tile.box[0] - 3, row.y + 3))
        screen.move_away()
        required(probe.wait_for(5, where=lambda e: e.focused, css=".gallery-scroll"), "the grid did not take the focus", "gallery")

    screen.open_first_folder(prefix)
    required(screen.tiles(3), "the gallery shows no tiles", "gallery")

    # Each tab keeps its place: a few views down the Images tab, then Videos and back.
    focus_grid()
    now = in_view()
    for _ in range(5):
        screen.key("Next")
        now = required(changed(now), "PageDown did not move the grid", "place")
    # Once the rows the last press brought are drawn: two looks in a row agree.
    before = probe.wait_until(lambda: (lambda a, b: a if a == b else None)(in_view(), in_view()), 10) or in_view()
    print(f"place-before {len(before)}", flush=True)
    tabs = {name: {"role": "tab", "name": probe.tr(name)} for name in ("Images", "Videos")}
    screen.click(required(probe.wait_for(**tabs["Videos"]), "no Videos tab", "place"))
    required(probe.wait_for(where=lambda e: e.selected, **tabs["Videos"]), "the Videos tab was not chosen", "place")
    probe.wait_until(lambda: not in_view(), 10)
    screen.click(required(probe.wait_for(**tabs["Images"]), "no Images tab", "place"))
    required(probe.wait_for(where=lambda e: e.selected, **tabs["Images"]), "the Images tab was not chosen", "place")
    screen.move_away()
    # Every picture seen before is in view again, where it was.
    back = probe.wait_until(lambda: (lambda shown: shown if all(shown.get(n) == y for n, y in before.items()) else None)(in_view()), 10)
    shot("place")
    print(f"place-kept {1 if back else 0}", flush=True)

    # Letters typed into Search while the wheel over the grid loads further pages.
    search = {"role": "textbox", "name": probe.tr("Search")}
    field = required(probe.wait_for(**search), "no search field", "search")
    screen.click(field)
    required(probe.wait_for(where=lambda e: e.focused, **search), "Search did not take the focus", "search")
    grid_area = required(probe.wait_for(css=".gallery-scroll"), "no grid", "search")
    typed, busy = "", 0
    for letter in "sunsetbeach":
        # Down the grid until a page is being loaded (the grid says it is busy), then the letter.
        # One notch at a time, the page asked after each: a page loads for a moment only.
        loading = None
        for _ in range(150):
            wheel(screen, grid_area.centre, 1)
            loading = probe.find(css=".media-grid[aria-busy='true']")
            if loading:
                break
        busy += 1 if loading else 0
        type_text(screen, letter)
        typed += letter
        probe.wait_for(3, where=lambda e: e.value == typed, **search)
    value = probe.wait_for(**search).value
    shot("search")
    print(f"typed-search {value}", flush=True)
    print(f"busy-letters {busy}", flush=True)

    # A range of dates typed but not applied: End loads the rest of the list the user applied.
    start_field = {"role": "textbox", "name": probe.tr("Start date")}
    end_field = {"role": "textbox", "name": probe.tr("End date")}
    screen.click(required(probe.wait_for(**start_field), "no start date field", "dates"))
    probe.wait_for(where=lambda e: e.focused, **start_field)
    type_text(screen, "1/1/2000")
    probe.wait_for(where=lambda e: e.value == "1/1/2000", **start_field)
    screen.click(required(probe.wait_for(**end_field), "no end date field", "dates"))
    probe.wait_for(where=lambda e: e.focused, **end_field)
    type_text(screen, "12/31/2001")
    probe.wait_for(where=lambda e: e.value == "12/31/2001", **end_field)
    focus_grid()
    held, still = loaded(), 0
    while still < 2 and held < count:
        screen.key("End")
        grown = probe.wait_until(lambda: (lambda n: n if n > held else None)(loaded()), 10)
        if grown:
            held, still = grown, 0
        else:
            still += 1
    shot("loaded")
    print(f"loaded {held}", flush=True)
    kept = probe.wait_for(**start_field).value == "1/1/2000" and probe.wait_for(**end_field).value == "12/31/2001"
    print(f"still-typed {1 if kept else 0}", flush=True)

    # The calendar closes on Escape, the focus back in its field, and on a click elsewhere.
    calendar = {"role": "group", "name": probe.tr("Start date")}
    buttons = required(probe.wait_for_all(2, role="button", name=probe.tr("Choose a day")), "no calendar buttons", "calendar")
    screen.click(buttons[0])
    required(probe.wait_for(**calendar), "the calendar did not open", "calendar")
    screen.key("Escape")
    print(f"calendar-escape {1 if probe.wait_gone(10, **calendar) else 0}", flush=True)
    print(f"calendar-focus {1 if probe.wait_for(5, where=lambda e: e.focused, **start_field) else 0}", flush=True)
    screen.click(required(probe.wait_for_all(2, role="button", name=probe.tr("Choose a day")), "no calendar buttons", "calendar")[0])
    required(probe.wait_for(**calendar), "the calendar did not open again", "calendar")
    # Drawn with the typed start day marked in the page's purple.
    day = probe.wait_for(css=".date-calendar-day[aria-pressed='true']", within=calendar)
    purple = lambda p: abs(p[0] - 121) < 30 and abs(p[1] - 66) < 30 and abs(p[2] - 194) < 30
    if day:
        probe.wait_until(lambda: purple(screen.grab().getpixel((day.box[0] + 3, day.centreY))), 10)
    shot("calendar")
    elsewhere = required(probe.wait_for(role="heading", name=probe.tr("Controls")), "no Controls heading", "calendar")
    screen.click(elsewhere)
    print(f"calendar-outside {1 if probe.wait_gone(10, **calendar) else 0}", flush=True)

    # A start date that names no day: "Apply Filters" says which field is wrong and applies nothing.
    screen.click(probe.wait_for(**start_field))
    probe.wait_for(where=lambda e: e.focused, **start_field)
    chord(screen, "Control_L", "a")
    type_text(screen, "13/45/2000")
    probe.wait_for(where=lambda e: e.value == "13/45/2000", **start_field)
    apply = {"role": "button", "name": probe.tr("Apply Filters")}
    screen.click(required(probe.wait_for(**apply), "no Apply button", "refused"))
    start_wrong = probe.wait_for(10, role="alert", text=probe.tr("The start date cannot be read. Correct it or clear it."))
    end_wrong = probe.find(role="alert", text=probe.tr("The end date cannot be read. Correct it or clear it."))
    if start_wrong:
        # The message's red drawn under the field before the screenshot.
        red = lambda p: p[0] > 150 and p[1] < 90 and p[2] < 90
        probe.wait_until(lambda: any(red(p) for p in screen.grab().crop(tuple(int(v) for v in start_wrong.box)).getdata()), 10)
    shot("refused")
    print(f"refused {1 if start_wrong and not end_wrong else 0}", flush=True)
    print(f"refused-tiles {len(in_view())}", flush=True)

    # Mended as eight digits: the range is applied and holds none of today's pictures.
    screen.click(probe.wait_for(**start_field))
    chord(screen, "Control_L", "a")
    type_text(screen, "01012000")
    probe.wait_for(where=lambda e: e.value == "01012000", **start_field)
    screen.click(probe.wait_for(**apply))
    emptied = probe.wait_until(lambda: not in_view(), 15)
    marked = probe.find(css="input[aria-invalid='true']") or probe.find(role="alert")
    shot("applied")
    print(f"applied-eight-digits {1 if emptied and not marked else 0}", flush=True)

    # The groups page counts the folder's ungrouped pictures with the figure grouped, and Enter
    # on that row, reached with Tab, opens it.
    features = {"role": "navigation", "name": probe.tr("Features")}
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Groups"), within=features), "no Groups link", "groups"))
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/groups")), "the groups did not open", "groups")
    ungrouped = required(probe.wait_for(css=".ungrouped-row .row-meta"), "no ungrouped row", "groups")
    print(f"ungrouped-count {ungrouped.text}", flush=True)
    row = {"css": ".ungrouped-row", "role": "link"}
    focused = None
    for _ in range(40):
        screen.key("Tab")
        focused = probe.wait_for(1, where=lambda e: e.focused, **row)
        if focused:
            break
    shot("groups")
    if focused:
        screen.key("Return")
    opened = focused and probe.wait_for_page(lambda page: page["url"].startswith("/folder/group?") and "groupId=-1" in page["url"], 10)
    print(f"row-enter {1 if opened else 0}", flush=True)
    print(f"error-display {1 if errors or probe.find(role='alertdialog') else 0}", flush=True)


if __name__ == "__main__":
    main()
