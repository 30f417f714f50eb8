"""Focus moves reach a screen reader as state-changed:focused on the element
that took the focus, whether the page moved it or the keyboard did."""

import unittest

import pyatspi

from shell_a11y import ShellTestCase

ENTRY = 'search-input'

# (keys pressed in the search entry, role and name of the element that must get the focus)
MOVES = [
    # The page moves focus to its main region (the views' fallback target).
    ('Escape', pyatspi.ROLE_LANDMARK, 'Theme gallery'),
    ('Tab', pyatspi.ROLE_COMBO_BOX, 'Folder'),
    # Backwards past the disabled button.
    ('shift+Tab', pyatspi.ROLE_PUSH_BUTTON, 'Delete'),
]


class FocusMoves(ShellTestCase):

    def test_focus_moves_arrive_as_focused_events(self):
        for keys, role, name in MOVES:
            with self.subTest(keys=keys):
                self.focus_entry(ENTRY)
                since = self.events.mark()
                self.xdotool('key', '--clearmodifiers', keys)
                gained = self.events.wait(lambda e: e.type == 'object:state-changed:focused' and e.detail1 == 1,
                                          since)
                self.assertTrue(gained, 'no focus event arrived')
                source = gained[0].source
                self.assertEqual(source.getRole(), role)
                self.assertTrue((source.name or '').startswith(name), f'focus went to "{source.name}"')
                self.assertTrue(self.fresh(source).getState().contains(pyatspi.STATE_FOCUSED))
                left = self.events.matching(lambda e: e.type == 'object:state-changed:focused' and e.detail1 == 0
                                            and e.source_id == ENTRY, since)
                self.assertTrue(left, 'the entry never reported losing focus')


if __name__ == '__main__':
    unittest.main(verbosity=2)
