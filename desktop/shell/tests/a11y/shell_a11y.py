"""Starts the program in this session and reads its window through the
accessibility bus. Run by run_check.sh, which provides the session."""

import os
import signal
import subprocess
import time
import unittest
import warnings

# Tells run_check.sh that the display and buses came up (it retries otherwise).
if os.environ.get('OSTRAFEN_A11Y_STARTED'):
    open(os.environ['OSTRAFEN_A11Y_STARTED'], 'w').close()

import gi  # noqa: E402

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

# The title of the page the program shows (the theme gallery).
PAGE_TITLE = 'Theme gallery'
# Longest wait for one expected event; waits end as soon as it comes, so a
# generous limit costs nothing on a quick machine and spares a busy one.
EVENT_WAIT = 10.0
# Longest wait for the program's window and page to appear on the bus.
START_WAIT = 30.0
# How often the start waits look at the bus: each look walks the program's tree.
START_POLL = 0.25


def _pump(seconds):
    """Dispatches bus messages for `seconds`. It does not return early: a
    check that asks the bus again at once on every reply would keep the bus,
    the registry and this process busy and starve the program under test."""
    context = GLib.MainContext.default()
    fired = []
    GLib.timeout_add(max(1, int(seconds * 1000)), lambda: fired.append(1) or False)
    while not fired:
        context.iteration(True)


def wait_for(predicate, timeout, every=0.05):
    """Dispatches events until predicate() is true or timeout seconds pass,
    asking again every `every` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        left = deadline - time.monotonic()
        if left <= 0:
            return value
        _pump(min(left, every))


def attributes(node):
    try:
        return dict(node.get_attributes() or {})
    except GLib.Error:
        return {}


def dom_id(node):
    return attributes(node).get('id', '')


def text_of(node):
    """The node's text content (its name when it has no text interface)."""
    try:
        try:
            return node.queryText().getText(0, -1)
        except NotImplementedError:
            return node.name or ''
    except GLib.Error:  # the node is gone
        return ''


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def find(root, predicate):
    for node in walk(root):
        if predicate(node):
            return node
    return None


def by_id(root, wanted):
    return find(root, lambda n: dom_id(n) == wanted)


class Event:
    """What a bus event said, read when it arrived (its nodes may be gone later)."""

    def __init__(self, event):
        self.type = event.type
        self.source = event.source
        self.source_id = dom_id(event.source)
        self.detail1 = event.detail1
        self.child = event.any_data if self.type.startswith('object:children-changed') else None
        self.child_text = text_of(self.child) if self.child is not None else ''
        self.time = time.monotonic()


class Recorder:
    """Records the events of the given kinds from its creation on."""

    def __init__(self, *kinds):
        self.events = []
        self._kinds = kinds
        pyatspi.Registry.registerEventListener(self._on_event, *kinds)

    def _on_event(self, event):
        try:
            recorded = Event(event)
            recorded.index = len(self.events)
            self.events.append(recorded)
        except Exception as error:  # a node that left while it was read
            print(f'event {event.type} could not be read: {error}')

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._on_event, *self._kinds)

    def describe(self, since=0):
        """The events after `since`, one a line, for failure messages."""
        return '\n'.join(f'  {e.type} on {e.source_id or e.source.getRoleName()}'
                          + (f' child "{e.child_text}"' if e.child is not None else '')
                          for e in self.events[since:]) or '  (no events)'

    def mark(self):
        """A position in the record: events after it are the ones an action caused."""
        return len(self.events)

    def matching(self, predicate, since=0):
        return [e for e in self.events[since:] if predicate(e)]

    def wait(self, predicate, since=0, count=1, timeout=EVENT_WAIT):
        """Waits until `count` events after `since` match; returns the matching events."""
        wait_for(lambda: len(self.matching(predicate, since)) >= count, timeout)
        return self.matching(predicate, since)


class ShellTestCase(unittest.TestCase):
    """Starts the program once for the class; ends it by its process id."""

    program = None
    document = None
    # Event kinds recorded from before the program starts.
    listen = ('object:children-changed', 'object:state-changed:focused')

    @classmethod
    def setUpClass(cls):
        # pyatspi reaches the interfaces through getters that libatspi marks as old.
        warnings.filterwarnings('ignore', category=DeprecationWarning, module='pyatspi')
        cls.events = Recorder(*cls.listen)
        cls.program = subprocess.Popen([os.environ['OSTRAFEN_A11Y_PROGRAM']],
                                       stdout=subprocess.DEVNULL, start_new_session=True)
        try:
            cls.app = wait_for(cls._find_app, START_WAIT, START_POLL)
            if not cls.app:
                raise AssertionError(f'Ostrafen (pid {cls.program.pid}) never appeared on the accessibility bus')
            cls.document = wait_for(cls._loaded_document, START_WAIT, START_POLL)
            if not cls.document:
                raise AssertionError('the page never finished loading')
        except BaseException:
            cls._end_program()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._end_program()
        cls.events.close()

    @classmethod
    def _end_program(cls):
        if not cls.program:
            return
        if cls.program.poll() is None:
            cls.program.send_signal(signal.SIGTERM)
            try:
                cls.program.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.program.kill()
                cls.program.wait()
        # Its web processes run in the process group it leads.
        try:
            os.killpg(cls.program.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    @classmethod
    def _find_app(cls):
        if cls.program.poll() is not None:
            raise AssertionError(f'Ostrafen ended early with exit code {cls.program.returncode}')
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clear_cache()
        for app in desktop:
            if app is not None and app.get_process_id() == cls.program.pid:
                return app
        return None

    @classmethod
    def _loaded_document(cls):
        cls.app.clear_cache()
        try:
            # Before the page, the view may show a first document from a web
            # process that then goes away: wait for the page by its title.
            doc = find(cls.app, lambda n: n.getRole() == pyatspi.ROLE_DOCUMENT_WEB and n.name == PAGE_TITLE)
            if doc is None or doc.getState().contains(pyatspi.STATE_BUSY):
                return None
        except GLib.Error:  # a node of the page being replaced; look again
            return None
        return doc

    def page_nodes(self):
        """Every node of the page. WebKit may move a page that has just loaded
        to a new web process; then the page is looked up again, once."""
        for attempt in (1, 2):
            try:
                nodes = list(walk(self.fresh(self.document)))
                for node in nodes:
                    node.getRole()
                return nodes
            except GLib.Error as error:
                if attempt == 2:
                    raise
                print(f'the page left its web process ({error.message}); looking for it again')
                type(self).document = wait_for(self._loaded_document, START_WAIT, START_POLL)
                if not self.document:
                    raise AssertionError('the page went away and never came back') from error
        return []

    def fresh(self, node):
        """The node with its cached name and states dropped (the web view sends no name changes)."""
        node.clear_cache()
        return node

    def xdotool(self, *args):
        return subprocess.run(['xdotool', *args], check=True, timeout=10,
                              stdout=subprocess.PIPE, text=True).stdout

    def node(self, wanted_id):
        self.document.clear_cache()
        node = by_id(self.document, wanted_id)
        self.assertIsNotNone(node, f'no node with id "{wanted_id}" on the page')
        return node

    def focus_entry(self, entry_id):
        """Gives the window the keyboard and puts focus into the entry."""
        window = self.xdotool('search', '--sync', '--onlyvisible', '--pid', str(self.program.pid)).split()[0]
        self.xdotool('windowfocus', '--sync', window)
        entry = self.node(entry_id)
        since = self.events.mark()
        self.assertTrue(entry.queryComponent().grabFocus(), f'"{entry_id}" refused focus')
        focused = self.events.wait(lambda e: e.type == 'object:state-changed:focused' and e.detail1 == 1
                                   and e.source_id == entry_id, since)
        self.assertTrue(focused, f'focus never arrived in "{entry_id}"')
        return entry
