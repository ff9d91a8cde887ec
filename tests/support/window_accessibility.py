"""Reads the texts of the desktop window's native windows through the accessibility bus (AT-SPI),
as a screen reader would, for the window tests: what GTK's own dialogs say, wherever the theme
and fonts draw it. The window must run with its accessibility bridge on a session bus the
script shares (tests/desktop_gtk/test_desktop_window.cpp: LibraryWindow::use_accessibility).

GTK's words in a language are its translation catalogue's (gtk30.mo): `gtk_words` gives them
with their mnemonic underscores taken out, as a reader hears them."""
import gettext
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Roles whose names are the words a dialog shows: its buttons, labels, places and column heads.
TEXT_ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.LABEL, Atspi.Role.TABLE_COLUMN_HEADER,
              Atspi.Role.LIST_ITEM, Atspi.Role.MENU_ITEM, Atspi.Role.TABLE_CELL, Atspi.Role.TEXT}


def _children(node):
    try:
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except gi.repository.GLib.Error:
        return []


def native_dialogs(application="kestrova"):
    """The application's open dialogs (file choosers among them), as accessible objects."""
    desktop = Atspi.get_desktop(0)
    found = []
    for app in _children(desktop):
        try:
            if app is None or app.get_name() != application:
                continue
            for window in _children(app):
                if window is not None and window.get_role() in (Atspi.Role.DIALOG, Atspi.Role.FILE_CHOOSER):
                    found.append(window)
        except gi.repository.GLib.Error:
            continue
    return found


def wait_for_dialog(role=Atspi.Role.FILE_CHOOSER, seconds=20, application="kestrova"):
    """The first open dialog of the application holding an element of `role`, once there is one;
    None after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        for dialog in native_dialogs(application):
            if dialog.get_role() == role or find_role(dialog, role):
                return dialog
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def find_role(node, role, depth=0):
    if depth > 40 or node is None:
        return None
    for child in _children(node):
        try:
            if child is not None and child.get_role() == role:
                return child
        except gi.repository.GLib.Error:
            continue
        found = find_role(child, role, depth + 1)
        if found:
            return found
    return None


def shown_texts(node, depth=0):
    """The names of the buttons, labels, places and column heads inside `node` that are showing."""
    texts = set()
    if node is None or depth > 40:
        return texts
    try:
        states = node.get_state_set()
        if depth > 0 and not states.contains(Atspi.StateType.SHOWING):
            return texts
        if node.get_role() in TEXT_ROLES:
            name = (node.get_name() or "").strip()
            if name:
                texts.add(name)
    except gi.repository.GLib.Error:
        return texts
    for child in _children(node):
        texts |= shown_texts(child, depth + 1)
    return texts


def gtk_words(language, msgids):
    """{msgid: GTK's text for it in `language`, without mnemonic underscores}; English when
    `language` is "en" or GTK has no catalogue for it."""
    languages = {"zh": ["zh_CN"], "pt": ["pt", "pt_BR"]}.get(language, [language])
    catalogue = gettext.translation("gtk30", localedir="/usr/share/locale", languages=languages, fallback=True)
    return {msgid: catalogue.gettext(msgid).replace("_", "") for msgid in msgids}
