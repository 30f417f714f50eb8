"""Announcements reach a screen reader through the live regions of the real
program: each one once, in the region of its politeness, with exactly its
text, again when the same text is repeated, and the region empties after."""

import unittest

from shell_a11y import ShellTestCase, by_id, text_of

POLITE = 'sr-announcements-polite'
ASSERTIVE = 'sr-announcements-assertive'
ENTRY = 'search-input'
READY = 'Ostrafen is loaded and ready.'
# Set-up only, not a case's expectation: a busy machine may delay the start-up text.
SETTLE_WAIT = 5.0


def added(region, text):
    return lambda e: (e.type == 'object:children-changed:add' and e.source_id == region
                      and e.child_text == text)


def removed(region):
    return lambda e: e.type == 'object:children-changed:remove' and e.source_id == region


class Announcements(ShellTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The page's start-up announcement comes 800 ms after it starts: let it
        # come and go so that it cannot replace a case's text. Reading the
        # region makes the page report its changes from then on.
        since = cls.events.mark()
        cls.document.clear_cache()
        region = by_id(cls.document, POLITE)
        if region is None:
            raise AssertionError(f'the page has no region "{POLITE}"')
        if text_of(region) == READY or cls.events.wait(added(POLITE, READY), since, timeout=SETTLE_WAIT):
            cls.events.wait(removed(POLITE), since, timeout=SETTLE_WAIT)

    def say(self, text, keys):
        """Types `text` into the focused entry and presses `keys`."""
        self.xdotool('key', '--clearmodifiers', 'ctrl+a', 'BackSpace')
        self.xdotool('type', '--delay', '10', text)
        self.xdotool('key', '--clearmodifiers', keys)

    def region_text(self, region):
        node = self.node(region)
        return node.childCount, node.queryText().getText(0, -1)

    def test_announcement_arrives_once_in_its_region_and_is_cleared(self):
        cases = [
            # (text typed, keys, region it must reach, the other region)
            ('Found 3 messages from Ada Example.', 'Return', POLITE, ASSERTIVE),
            ('Could not send message: HTTP 500', 'shift+Return', ASSERTIVE, POLITE),
        ]
        self.focus_entry(ENTRY)
        for text, keys, region, other in cases:
            with self.subTest(region=region):
                since = self.events.mark()
                self.say(text, keys)
                arrived = self.events.wait(added(region, text), since)
                self.assertEqual(len(arrived), 1, f'"{text}" never reached {region}; events:\n'
                                 + self.events.describe(since))
                cleared = self.events.wait(removed(region), arrived[0].index)
                self.assertTrue(cleared, f'{region} was never cleared')
                self.assertEqual(self.region_text(region), (0, ''))
                self.assertEqual(len(self.events.matching(added(region, text), since)), 1,
                                 f'"{text}" arrived more than once')
                self.assertEqual(self.events.matching(added(other, text), since), [])

    def test_same_text_twice_arrives_twice(self):
        text = 'Message moved to Archive.'
        self.focus_entry(ENTRY)
        since = self.events.mark()
        self.say(text, 'Return')
        self.assertEqual(len(self.events.wait(added(POLITE, text), since)), 1)
        # Again while the first is still in the region.
        self.xdotool('key', '--clearmodifiers', 'Return')
        self.assertEqual(len(self.events.wait(added(POLITE, text), since, count=2)), 2,
                         'the repeated text was not announced again')

    def test_announcement_under_a_modal_dialog_arrives_once(self):
        # The web view may leave out of the tree what lies outside a modal
        # dialog: the live regions must still be heard, exactly once.
        text = 'Draft kept as it was.'
        opened = 'Delete this message? opened.'
        self.focus_entry(ENTRY)
        since = self.events.mark()
        self.say(text, 'alt+Return')
        # A dialog left open would hide the page from the cases after this one.
        self.addCleanup(lambda: self.xdotool('key', '--clearmodifiers', 'Escape'))
        self.assertEqual(len(self.events.wait(added(ASSERTIVE, opened), since)), 1,
                         f'the dialog was never announced; events:\n' + self.events.describe(since))
        arrived = self.events.wait(added(POLITE, text), since)
        self.assertEqual(len(arrived), 1, f'"{text}" never reached {POLITE} under the dialog; events:\n'
                         + self.events.describe(since))
        self.assertTrue(self.events.wait(removed(POLITE), arrived[0].index), f'{POLITE} was never cleared')
        self.assertEqual(len(self.events.matching(added(POLITE, text), since)), 1, f'"{text}" arrived more than once')
        self.assertEqual(len(self.events.matching(added(ASSERTIVE, opened), since)), 1, 'the dialog was announced twice')
        # Escape keeps the message and gives the focus back to the entry.
        since = self.events.mark()
        self.doCleanups()
        back = self.events.wait(lambda e: e.type == 'object:state-changed:focused' and e.detail1 == 1
                                and e.source_id == ENTRY, since)
        self.assertTrue(back, 'focus did not return to the entry when the dialog closed')


if __name__ == '__main__':
    unittest.main(verbosity=2)
