"""What a screen reader hears from the running program, answered over
standard input and output for the walk tests: one JSON request a line in,
one JSON reply a line out. Records live-region additions and focus events
from its start on; the program is found by its process id.

Requests (the "op" member):
  attach {pid}            finds the program's page and reads its live regions
                          (the web view reports changes of objects read once)
  mark                    the position in the record: later checks look after it,
                          and the listener's clock (time.monotonic)
  announced {text, since, timeout}
                          waits for `text` in a live region and for the region
                          to be cleared again; answers every region it reached
  heard {since}           every announcement after `since`
  spoken {text, since, until}
                          waits for `text` in a live region until the clock
                          reads `until`; answers every announcement after
                          `since` with when it was heard
  first_row {pid, timeout} finds the page of the program with that process id
                          (looking every 20 ms), then looks at it every 20 ms
                          until it holds a table row (a message row); when the
                          answer that held it came, when that look was asked
                          and whether the first look already found it
  focus {since, name, timeout}
                          waits for a focus event on an element named `name`
                          (or any when empty); answers the names in order
                          and when each was heard (time.monotonic)
  menu_item {path}        screen position and check state of a menu item by
                          the names from the menu bar down
  has_text {text, timeout} whether the page's tree holds the text
"""

import json
import os
import select
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'a11y'))

import pyatspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402

from shell_a11y import START_POLL, _pump, dom_id, text_of, walk, wait_for  # noqa: E402

REGIONS = ('sr-announcements-polite', 'sr-announcements-assertive')


class Heard:
    def __init__(self, event, index):
        self.index = index
        self.type = event.type
        self.time = time.monotonic()
        self.source_id = dom_id(event.source)
        self.detail1 = event.detail1
        self.child_text = ''
        self.name = ''
        self.role = None
        if self.type.startswith('object:children-changed'):
            self.child_text = text_of(event.any_data) if event.any_data is not None else ''
        else:
            try:
                self.name = event.source.name or ''
                self.role = event.source.getRole()
            except GLib.Error:
                self.name = ''
                self.role = None


class Listener:
    def __init__(self):
        self.events = []
        self.app = None
        self.document = None
        self.kinds = ('object:children-changed', 'object:state-changed:focused', 'document:load-complete')
        pyatspi.Registry.registerEventListener(self.on_event, *self.kinds)

    def on_event(self, event):
        if event.type == 'document:load-complete':
            # As a screen reader does on a new page: read it at once, so its
            # live regions report their first texts too.
            self.read_regions(event.source)
            return
        try:
            self.events.append(Heard(event, len(self.events)))
        except Exception as error:  # a node that left while it was read
            sys.stderr.write(f'screen_reader: event {event.type} unreadable: {error}\n')

    @staticmethod
    def read_regions(document):
        try:
            # A document that is going away (a restart) offers no collection.
            collection = document.get_collection_iface()
            if collection is None:
                return False
            found = []
            for region_id in REGIONS:
                # One query through the collection interface: a walk over the
                # whole page takes seconds, and texts spoken meanwhile are lost.
                rule = Atspi.MatchRule.new(Atspi.StateSet.new([]), Atspi.CollectionMatchType.ALL,
                                           {'id': region_id}, Atspi.CollectionMatchType.ALL,
                                           [], Atspi.CollectionMatchType.ALL, [], Atspi.CollectionMatchType.ALL,
                                           False)
                matches = collection.get_matches(rule, Atspi.CollectionSortOrder.CANONICAL, 1, True)
                found += matches
            for region in found:
                text_of(region)
            return len(found) == len(REGIONS)
        except GLib.Error:
            return False

    # --- requests

    def attach(self, pid, timeout=20):
        def find():
            desktop = pyatspi.Registry.getDesktop(0)
            desktop.clear_cache()
            for app in desktop:
                if app is not None and app.get_process_id() == pid:
                    return app
            return None

        self.app = wait_for(find, timeout, START_POLL)
        if not self.app:
            return {'ok': False, 'error': f'no application of pid {pid} on the accessibility bus'}

        def document():
            self.app.clear_cache()
            try:
                for node in walk(self.app):
                    if (node.getRole() == pyatspi.ROLE_DOCUMENT_WEB and not node.getState().contains(pyatspi.STATE_BUSY)
                            and self.read_regions(node)):
                        return node
            except GLib.Error:
                return None
            return None

        self.document = wait_for(document, timeout, START_POLL)
        if not self.document:
            return {'ok': False, 'error': 'the page with its live regions never appeared on the accessibility bus'}
        return {'ok': True}

    def additions(self, since, text=None):
        return [e for e in self.events[since:]
                if e.type == 'object:children-changed:add' and e.source_id in REGIONS and e.child_text
                and (text is None or e.child_text == text)]

    def announced(self, text, since, timeout):
        arrived = wait_for(lambda: self.additions(since, text), timeout)
        if arrived:
            first = arrived[0]
            # The region empties when the page is done with the text: a second
            # copy would have come by then.
            wait_for(lambda: [e for e in self.events[first.index + 1:]
                              if e.type == 'object:children-changed:remove' and e.source_id == first.source_id],
                     timeout)
        return {'regions': [e.source_id for e in self.additions(since, text)],
                'heard': [[e.source_id, e.child_text] for e in self.additions(since)]}

    def spoken(self, text, since, until):
        wait_for(lambda: self.additions(since, text), max(0.0, until - time.monotonic()), every=0.02)
        return {'heard': [[e.source_id, e.child_text, e.time] for e in self.additions(since)]}

    def first_row(self, pid, timeout):
        deadline = time.monotonic() + timeout
        left = lambda: max(0.0, deadline - time.monotonic())  # noqa: E731

        def page():
            desktop = pyatspi.Registry.getDesktop(0)
            desktop.clear_cache()
            try:
                for app in desktop:
                    if app is not None and app.get_process_id() == pid:
                        app.clear_cache()
                        for node in walk(app):
                            if node.getRole() == pyatspi.ROLE_DOCUMENT_WEB:
                                return node
            except GLib.Error:
                return None
            return None

        document = wait_for(page, left(), every=0.02)
        if not document:
            return {'ok': False, 'error': f'no page of pid {pid} on the accessibility bus'}
        rule = Atspi.MatchRule.new(Atspi.StateSet.new([]), Atspi.CollectionMatchType.ALL, {},
                                   Atspi.CollectionMatchType.ALL, [Atspi.Role.TABLE_ROW],
                                   Atspi.CollectionMatchType.ANY, [], Atspi.CollectionMatchType.ALL, False)
        collection = document.get_collection_iface()
        looks = []
        seen = []

        def shown():
            looks.append(time.monotonic())
            try:
                found = bool(collection.get_matches(rule, Atspi.CollectionSortOrder.CANONICAL, 1, True))
            except GLib.Error:
                return False
            # A look waits while the page is busy: the row counts from the
            # answer that held it, not from when the question was asked.
            if found:
                seen.append(time.monotonic())
            return found

        if not wait_for(shown, left(), every=0.02):
            return {'ok': False, 'error': f'no table row in the page within {timeout} s'}
        return {'ok': True, 'time': seen[0], 'asked': looks[-1], 'at_first_look': len(looks) == 1}

    def focus(self, since, name, timeout):
        # The page itself takes the focus with its window: a screen reader
        # speaks the element inside it that holds the focus.
        frames = (pyatspi.ROLE_DOCUMENT_WEB, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_FILLER, None)

        def gained():
            return [e for e in self.events[since:]
                    if e.type == 'object:state-changed:focused' and e.detail1 == 1 and e.role not in frames]

        def arrived():
            names = [e.name for e in gained()]
            return names and (not name or name in names)

        wait_for(arrived, timeout)
        return {'names': [e.name for e in gained()], 'times': [e.time for e in gained()]}

    def menu_item(self, path):
        if not self.app:
            return {'ok': False, 'error': 'not attached'}
        self.app.clear_cache()
        node = self.app
        for wanted in path:
            found = None
            for candidate in walk(node):
                if candidate is not node and candidate.name == wanted and candidate.getRole() in (
                        pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM):
                    found = candidate
                    break
            if found is None:
                return {'ok': False, 'error': f'no menu entry "{wanted}"'}
            node = found
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        states = node.getState()
        return {'ok': True, 'x': extents.x, 'y': extents.y, 'width': extents.width, 'height': extents.height,
                'checked': states.contains(pyatspi.STATE_CHECKED),
                'showing': states.contains(pyatspi.STATE_SHOWING)}

    def has_text(self, text, timeout):
        def present():
            if not self.document:
                return False
            self.document.clear_cache()
            try:
                return any(text in text_of(n) for n in walk(self.document))
            except GLib.Error:
                return False

        return {'found': bool(wait_for(present, timeout, START_POLL))}

    def handle(self, request):
        op = request.get('op')
        if op == 'attach':
            return self.attach(int(request['pid']))
        if op == 'mark':
            return {'mark': len(self.events), 'time': time.monotonic()}
        if op == 'announced':
            return self.announced(request['text'], int(request.get('since', 0)), float(request.get('timeout', 10)))
        if op == 'heard':
            return {'heard': [[e.source_id, e.child_text] for e in self.additions(int(request.get('since', 0)))]}
        if op == 'spoken':
            return self.spoken(request['text'], int(request.get('since', 0)), float(request['until']))
        if op == 'focus':
            return self.focus(int(request.get('since', 0)), request.get('name', ''), float(request.get('timeout', 5)))
        if op == 'first_row':
            return self.first_row(int(request['pid']), float(request.get('timeout', 30)))
        if op == 'menu_item':
            return self.menu_item(request['path'])
        if op == 'has_text':
            return self.has_text(request['text'], float(request.get('timeout', 5)))
        return {'ok': False, 'error': f'unknown request {op}'}


def main():
    # pyatspi reaches the interfaces through getters that libatspi marks as old.
    warnings.filterwarnings('ignore', category=DeprecationWarning)
    listener = Listener()
    print(json.dumps({'ready': True}), flush=True)
    buffered = b''
    stdin = sys.stdin.fileno()
    while True:
        _pump(0.02)
        readable, _, _ = select.select([stdin], [], [], 0)
        if not readable:
            continue
        chunk = os.read(stdin, 65536)
        if not chunk:
            return
        buffered += chunk
        while b'\n' in buffered:
            line, buffered = buffered.split(b'\n', 1)
            try:
                reply = listener.handle(json.loads(line))
            except Exception as error:  # answer, never leave the test waiting
                reply = {'ok': False, 'error': f'{type(error).__name__}: {error}'}
            print(json.dumps(reply), flush=True)


if __name__ == '__main__':
    main()
