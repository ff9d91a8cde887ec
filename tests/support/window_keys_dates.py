"""Scrolls the gallery of the desktop window with the keyboard and filters it by typed dates, the
way a user does, for the desktop window test: a click in the gap at a row's edge, PageDown until
the last picture is in view, then Home, End and the arrows; then both dates of the range typed
and applied, and the first date's calendar opened.

usage: window_keys_dates.py DISPLAY ARTIFACT_PREFIX COUNT en|de
The library holds one folder of COUNT pictures, all made today. Prints one line per fact, for the
test to judge:
  pagedown <presses> <seen>      PageDown presses until the last picture was in view, and the
                                 pictures seen on the way (stuck <press> when one did not move)
  focus-click <0|1>              the click in the gap gave the grid's scroller the focus
  focus <0|1>                    the scroller kept the focus through the presses
  home <0|1>, end <0|1>          Home showed the first pictures again, End the last ones
  arrow-up <pixels>              how far ArrowUp moved a picture down (0: not at all)
  arrow-down <pixels>            how far ArrowDown moved it back up
  typed <start> <end>            what the two date fields hold after typing
  filtered <tiles>               pictures shown after applying a range that excludes them all
  refiltered <tiles>             pictures shown after applying one that holds today
  calendar-clear <0|1>           the first field's calendar leaves the second field uncovered
  drawn-<step> <0|1>             the screen came to show the step's state (the emptied grid, the
                                 calendar with its day marked) before its screenshot was saved
  error-display <0|1>            an error display appeared at some point
Saves ARTIFACT_PREFIX-<step>.png along the way. Exits non-zero only when the screen cannot be
used or the page never shows what the next step needs."""
import sys
import time

from window_player import Screen, xtst, x as xlib

# Dates as each language writes them: a range of two years long before the pictures were made,
# then one that holds today.
DATES = {
    "en": ("1/1/2000", "12/31/2001", "12/31/2099"),
    "de": ("1.1.2000", "31.12.2001", "31.12.2099"),
}


def type_text(screen, text):
    names = {"/": "slash", ".": "period"}
    for ch in text:
        code = xlib.XKeysymToKeycode(screen.display, xlib.XStringToKeysym(names.get(ch, ch).encode()))
        xtst.XTestFakeKeyEvent(screen.display, code, 1, 0)
        xtst.XTestFakeKeyEvent(screen.display, code, 0, 0)
        xlib.XSync(screen.display, 0)
        time.sleep(0.01)


def chord(screen, modifier, key):
    mod = xlib.XKeysymToKeycode(screen.display, xlib.XStringToKeysym(modifier.encode()))
    code = xlib.XKeysymToKeycode(screen.display, xlib.XStringToKeysym(key.encode()))
    for keycode, down in ((mod, 1), (code, 1), (code, 0), (mod, 0)):
        xtst.XTestFakeKeyEvent(screen.display, keycode, down, 0)
    xlib.XSync(screen.display, 0)


def main():
    display, prefix, count, language = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    screen = Screen(display, language=language)
    probe = screen.probe
    errors = []

    def shot(step, ready=None):
        """Saves the screen; with `ready`, the first look at it for which ready(image) holds (the
        page answers from its document at once, the screen shows it some frames later), and
        prints whether one came."""
        image = screen.grab()
        if ready is not None:
            found = probe.wait_until(lambda: (lambda now: now if ready(now) else None)(screen.grab()), 10)
            print(f"drawn-{step} {1 if found else 0}", flush=True)
            image = found or screen.grab()
        image.save(f"{prefix}-{step}.png")

    def required(found, what, step):
        if not found:
            shot(step)
            sys.exit(f"{what}: {probe.last}")
        return found

    def in_view():
        """The pictures a click would reach now, by name, with their tops on the screen."""
        if probe.find(role="alertdialog"):
            errors.append(1)
        return {t.name: t.y for t in probe.find(role="gridcell", within={"role": "grid"}) if t.reachable}

    def changed(before, seconds=10):
        return probe.wait_until(lambda: (lambda now: now if now and now != before else None)(in_view()), seconds)

    screen.open_first_folder(prefix)
    required(screen.tiles(3), "the gallery shows no tiles", "gallery")

    # The gap at the first row's edge: the row's own padding, beside its first tile.
    row = required(probe.wait_for(css=".media-row", where=lambda r: r.reachable), "no row of tiles", "gallery")
    first_tile = required(probe.wait_for(role="gridcell", within={"css": ".media-row"}), "no tile", "gallery")
    gap_x = first_tile.box[2] + 3 if probe.page()["dir"] == "rtl" else first_tile.box[0] - 3
    screen.click((gap_x, row.y + 3))
    screen.move_away()
    scroller = {"css": ".gallery-scroll"}
    print(f"focus-click {1 if probe.wait_for(5, where=lambda e: e.focused, **scroller) else 0}", flush=True)

    start = in_view()
    seen = set(start)
    presses, stuck, focus = 0, 0, 1
    now = start
    while len(seen) < count and presses < 40:
        screen.key("Next")
        presses += 1
        moved = changed(now)
        if not moved:
            stuck = presses
            break
        now = moved
        seen.update(now)
        if not probe.find(**scroller)[0].focused:
            focus = 0
    shot("pagedown")
    print(f"stuck {stuck}" if stuck else f"pagedown {presses} {len(seen)}", flush=True)
    print(f"focus {focus}", flush=True)
    last = now
    if stuck:
        sys.exit(f"PageDown stopped moving the grid at press {stuck} of {len(seen)} pictures seen: {probe.last['page']}")

    screen.key("Home")
    print(f"home {1 if probe.wait_until(lambda: in_view() == start, 10) else 0}", flush=True)
    # End goes to the bottom: the view leaves the first pictures, and PageDown moves it no further
    # (a move would show within the three seconds given).
    screen.key("End")
    at_end = changed(start)
    shot("end")
    if at_end:
        screen.key("Next")
    print(f"end {1 if at_end and set(at_end) & set(last) and not changed(at_end, 3) else 0}", flush=True)
    # A picture in the middle of the view, followed across one press each way.
    at_end = in_view()
    name = sorted(at_end, key=at_end.get)[len(at_end) // 2]
    screen.key("Up")
    up = changed(at_end)
    print(f"arrow-up {up[name] - at_end[name] if up and name in up else 0}", flush=True)
    screen.key("Down")
    down = changed(up) if up else None
    print(f"arrow-down {up[name] - down[name] if down and name in down and name in up else 0}", flush=True)

    # Both dates typed and applied: first a range that holds none of today's pictures.
    early, end_early, end_late = DATES[language]
    start_field = {"role": "textbox", "name": probe.tr("Start date")}
    end_field = {"role": "textbox", "name": probe.tr("End date")}
    screen.click(required(probe.wait_for(**start_field), "no start date field", "dates"))
    probe.wait_for(where=lambda e: e.focused, **start_field)
    type_text(screen, early)
    # The page takes keys in turn, a click may overtake the last of them on a busy machine: the
    # next field is clicked once the typed date is all there.
    probe.wait_for(where=lambda e: e.value == early, **start_field)
    screen.click(required(probe.wait_for(**end_field), "no end date field", "dates"))
    probe.wait_for(where=lambda e: e.focused, **end_field)
    type_text(screen, end_early)
    probe.wait_for(where=lambda e: e.value == end_early, **end_field)
    typed = (probe.wait_for(**start_field).value, probe.wait_for(**end_field).value)
    print(f"typed {typed[0]} {typed[1]}", flush=True)
    apply = {"role": "button", "name": probe.tr("Apply Filters")}
    grid_area = probe.wait_for(**scroller)
    screen.click(required(probe.wait_for(**apply), "no Apply button", "dates"))
    emptied = probe.wait_until(lambda: not in_view(), 15)
    # No tile's colours left in the grid's area: only its pale background.
    shot("dates-applied", lambda image: all(max(p) - min(p) < 24 for p in
                                            image.crop(tuple(int(v) for v in grid_area.box)).resize((40, 40)).getdata()))
    print(f"filtered {0 if emptied else len(in_view())}", flush=True)

    # A later end: today's pictures come back.
    screen.click(probe.wait_for(**end_field))
    chord(screen, "Control_L", "a")
    type_text(screen, end_late)
    probe.wait_for(where=lambda e: e.value == end_late, **end_field)
    screen.click(probe.wait_for(**apply))
    back = probe.wait_until(lambda: (lambda shown: shown if len(shown) >= 3 else None)(in_view()), 15)
    print(f"refiltered {len(back) if back else 0}", flush=True)

    # The first field's calendar opens below it and leaves the second field to be clicked.
    buttons = required(probe.wait_for_all(2, role="button", name=probe.tr("Choose a day")), "no calendar buttons", "calendar")
    screen.click(buttons[0])
    calendar = required(probe.wait_for(role="group", name=probe.tr("Start date")), "the calendar did not open", "calendar")
    second = probe.wait_for(reachable=False, **end_field)
    clear = second.reachable and calendar.box[3] <= second.box[1]
    # The start date's day marked in the page's purple.
    day = required(probe.wait_for(css=".date-calendar-day[aria-pressed='true']", within={"role": "group", "name": probe.tr("Start date")}),
                   "the calendar marks no day", "calendar")
    purple = lambda p: abs(p[0] - 121) < 30 and abs(p[1] - 66) < 30 and abs(p[2] - 194) < 30
    # ... and the calendar's white just below it, where the Apply button was before it opened.
    shot("calendar", lambda image: purple(image.getpixel((day.box[0] + 3, day.centreY)))
         and min(image.getpixel((day.box[0] + 3, day.box[3] + 3))) > 235)
    print(f"calendar-clear {1 if clear else 0}", flush=True)
    print(f"error-display {1 if errors or probe.find(role='alertdialog') else 0}", flush=True)


if __name__ == "__main__":
    main()
