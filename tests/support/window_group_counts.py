"""Reads what the groups page of the desktop window says of a folder's ungrouped pictures, for the
desktop window test: the folder from the home page, then its Groups link.

usage: window_group_counts.py DISPLAY ARTIFACT_PREFIX LANGUAGE
The page is in LANGUAGE (the system's). Prints "ungrouped-count <text>", the ungrouped row's
count as shown. Saves ARTIFACT_PREFIX-groups.png. Exits non-zero only when the screen cannot be
used or the page never shows what the next step needs."""
import sys

from window_player import Screen


def main():
    display, prefix, language = sys.argv[1:4]
    screen = Screen(display, language=language)
    probe = screen.probe

    def required(found, what):
        if not found:
            screen.grab().save(f"{prefix}-groups.png")
            sys.exit(f"{what}: {probe.last}")
        return found

    required(probe.wait_for_page(lambda page: page["lang"] == language), f"the page is not in {language}")
    screen.open_first_folder(prefix)
    features = {"role": "navigation", "name": probe.tr("Features")}
    screen.click(required(probe.wait_for(role="link", name=probe.tr("Groups"), within=features), "no Groups link"))
    screen.move_away()
    required(probe.wait_for_page(lambda page: page["url"].startswith("/folder/groups")), "the groups did not open")
    ungrouped = required(probe.wait_for(css=".ungrouped-row .row-meta"), "no ungrouped row")
    # The row's text drawn (the page answers before the screen shows it).
    probe.wait_until(lambda: min(min(p) for p in screen.grab().crop(tuple(int(v) for v in ungrouped.box)).getdata()) < 160, 10)
    screen.grab().save(f"{prefix}-groups.png")
    print(f"ungrouped-count {ungrouped.text}", flush=True)


if __name__ == "__main__":
    main()
