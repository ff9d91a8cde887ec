"""Asks the page in the desktop window under test where its elements are and what state it is in,
for the window tests: a test finds what it clicks by role and accessible name (or a selector, or
the text it shows), wherever the machine's fonts, theme or window size put it, and waits for the
page it needs instead of sleeping.

The window answers only when it was started with KESTROVA_TEST_PAGE_PROBE naming a Unix socket
(tests/desktop_gtk/test_desktop_window.cpp sets it for the window and for the script it runs);
a user's run has no such socket. Each question is one connection: a JSON line out, a JSON line
back (see src/desktop_gtk/page_probe.h for its fields).

    probe = PageProbe()
    link = probe.wait_for(role="link", name=probe.tr("Collections"))
    screen.click(link.centre)
    probe.wait_for_page(lambda page: page["url"].startswith("/folder/collections"))

Criteria, all optional and combined: role ("button", "link", "tab", "gridcell", "textbox",
"combobox", "dialog", "heading", ...), name (the exact accessible name), nameContains (a part of
it: a field's label may hold its help text too), text (a part of the
element's visible text), css (a selector the element matches), within (another such query whose
first match holds the element).
"""
import json
import os
import socket
import time

LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "src", "i18n", "locales")


class ProbeError(RuntimeError):
    pass


class Element:
    """One rendered element, its rectangle in screen pixels."""

    def __init__(self, fields):
        self.fields = fields
        for key, value in fields.items():
            setattr(self, key, value)

    @property
    def centre(self):
        return (self.centreX, self.centreY)

    @property
    def box(self):
        """(left, top, right, bottom) on the screen."""
        return (self.x, self.y, self.x + self.width, self.y + self.height)

    def __repr__(self):
        return f"<{self.tag} role={self.role} name={self.name!r} at {self.box}{'' if self.reachable else ' covered'}>"


class PageProbe:
    def __init__(self, path=None, language="en"):
        self.path = path or os.environ.get("KESTROVA_TEST_PAGE_PROBE")
        if not self.path:
            raise ProbeError("KESTROVA_TEST_PAGE_PROBE is not set: the window was started without the page probe")
        self.language = language
        self._dictionary = None
        self.last = None  # the latest answer, for a test's failure message

    # ---- one question ----------------------------------------------------------------------
    def ask(self, query, seconds=30):
        """The page's answer to `query` (a dict). The socket appears when the window is created;
        until then, and while the page is between documents, the question is asked again."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                    connection.settimeout(max(1.0, deadline - time.monotonic()))
                    connection.connect(self.path)
                    connection.sendall(json.dumps(query).encode() + b"\n")
                    data = b""
                    while not data.endswith(b"\n"):
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                answer = json.loads(data.decode()) if data.strip() else None
                if isinstance(answer, dict) and "page" in answer and "error" not in answer:
                    self.last = answer
                    return answer
                problem = answer
            except (OSError, ValueError) as error:
                problem = error
            if time.monotonic() > deadline:
                raise ProbeError(f"the page probe did not answer {query}: {problem}")
            time.sleep(0.1)

    def find(self, **query):
        """Every rendered element matching `query`, in document order."""
        return [Element(e) for e in self.ask(self._query(query))["elements"]]

    def page(self):
        """{"url", "lang", "dir", "title", "focused", "viewport"} of the page shown now; the
        viewport is the view's {"x", "y", "width", "height"} on the screen."""
        return self.ask({"css": "html"})["page"]

    # ---- waiting for a state ---------------------------------------------------------------
    def wait_for(self, seconds=30, reachable=True, where=None, **query):
        """The first element matching `query` once there is one (and, by default, a click at its
        centre would reach it: no dialog or backdrop covers it); None after `seconds`. `where`
        narrows the matches further (a function of an Element)."""
        deadline = time.monotonic() + seconds
        while True:
            for element in self.find(**query):
                if (not reachable or element.reachable) and (where is None or where(element)):
                    return element
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    def wait_for_all(self, count, seconds=30, where=None, **query):
        """The matches once at least `count` of them are there (in document order); None after
        `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            found = [e for e in self.find(**query) if where is None or where(e)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    def wait_gone(self, seconds=30, **query):
        """True once nothing matches `query` any more."""
        return self.wait_until(lambda: not self.find(**query), seconds)

    def wait_for_page(self, condition, seconds=30):
        """The page's state once `condition(page)` holds; None after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            page = self.page()
            if condition(page):
                return page
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)

    @staticmethod
    def wait_until(condition, seconds=30, pause=0.1):
        """condition()'s first true value, or its last false one after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            found = condition()
            if found or time.monotonic() > deadline:
                return found
            time.sleep(pause)

    # ---- what the page says in the language it shows -------------------------------------
    def tr(self, text, **values):
        """`text` (an English source text of the page) in the probe's language, with its
        {{placeholders}} filled in from `values`."""
        if self._dictionary is None:
            with open(os.path.join(LOCALES, f"{self.language}.json"), encoding="utf-8") as f:
                self._dictionary = json.load(f)
        said = self._dictionary.get(text, text)
        for key, value in values.items():
            said = said.replace("{{" + key + "}}", str(value))
        return said

    def use_language(self, language):
        """Reads the page's texts in `language` from now on (after the user picked it)."""
        self.language = language
        self._dictionary = None

    def _query(self, query):
        query = {k: v for k, v in query.items() if v is not None}
        if "within" in query:
            query["within"] = self._query(query["within"])
        return query
