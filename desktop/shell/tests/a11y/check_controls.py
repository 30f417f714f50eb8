"""The gallery's controls reach a screen reader with their roles, names and
states; a switch pressed through the accessibility interface reports its new
state and name."""

import unittest

import pyatspi
from gi.repository import Atspi

from shell_a11y import EVENT_WAIT, ShellTestCase, attributes, text_of, wait_for

SOLVISTA_ON = ('Solvista mode activated. The interface is hidden and screen reader support is '
               'prioritized.')

# (role, name, how the name is matched, states it has, states it lacks, attributes it has)
# "label" matches the start of the name: a field's name also carries its value.
# "text" matches the text of a node that has no name (status messages);
# None leaves the name out (the announcers' regions, found by their id).
CONTROLS = [
    (pyatspi.ROLE_LANDMARK, 'Skip links', 'name', (), (), {'xml-roles': 'navigation'}),
    (pyatspi.ROLE_LINK, 'Skip to main content', 'name', (pyatspi.STATE_FOCUSABLE,), (), {}),
    (pyatspi.ROLE_LINK, 'Skip to message list', 'name', (pyatspi.STATE_FOCUSABLE,), (), {}),
    (pyatspi.ROLE_LANDMARK, 'Theme gallery', 'name', (pyatspi.STATE_FOCUSABLE,), (),
     {'xml-roles': 'main', 'id': 'main-content'}),
    (pyatspi.ROLE_HEADING, 'Theme gallery', 'name', (), (), {'level': '1'}),
    (pyatspi.ROLE_PUSH_BUTTON, 'Refresh', 'name', (pyatspi.STATE_ENABLED, pyatspi.STATE_FOCUSABLE), (), {}),
    (pyatspi.ROLE_PUSH_BUTTON, 'Send', 'name', (pyatspi.STATE_ENABLED,), (), {}),
    (pyatspi.ROLE_PUSH_BUTTON, 'Delete', 'name', (pyatspi.STATE_ENABLED,), (), {}),
    (pyatspi.ROLE_PUSH_BUTTON, 'Unavailable', 'name', (), (pyatspi.STATE_ENABLED, pyatspi.STATE_FOCUSABLE), {}),
    (pyatspi.ROLE_ENTRY, 'Search mail', 'label', (pyatspi.STATE_EDITABLE, pyatspi.STATE_SINGLE_LINE), (), {}),
    (pyatspi.ROLE_COMBO_BOX, 'Folder', 'label', (pyatspi.STATE_FOCUSABLE,), (), {}),
    (pyatspi.ROLE_ENTRY, 'Note', 'label', (pyatspi.STATE_EDITABLE, pyatspi.STATE_MULTI_LINE), (), {}),
    (pyatspi.ROLE_CHECK_BOX, 'Read messages aloud', 'name', (pyatspi.STATE_CHECKED,), (), {}),
    (pyatspi.ROLE_PROGRESS_BAR, 'Loading', 'name', (pyatspi.STATE_INDETERMINATE,), (), {}),
    (pyatspi.ROLE_STATUS_BAR, 'Message sent.', 'text', (), (), {'live': 'polite'}),
    (pyatspi.ROLE_NOTIFICATION, 'Could not send message: HTTP 500', 'text', (), (), {'live': 'assertive'}),
    (pyatspi.ROLE_LIST_BOX, 'Inbox messages', 'name', (pyatspi.STATE_FOCUSABLE,), (), {}),
    (pyatspi.ROLE_LIST_ITEM, 'Ada Example 09:41 Quarterly figures', 'label', (), (pyatspi.STATE_SELECTED,), {}),
    (pyatspi.ROLE_LIST_ITEM, 'Cleo Person Mon Your ticket', 'label', (pyatspi.STATE_SELECTED,), (), {}),
    (pyatspi.ROLE_PAGE_TAB_LIST, 'Settings categories', 'name', (), (), {}),
    (pyatspi.ROLE_PAGE_TAB, 'Account', 'name', (pyatspi.STATE_SELECTED,), (), {}),
    (pyatspi.ROLE_PAGE_TAB, 'Accessibility', 'name', (), (pyatspi.STATE_SELECTED,), {}),
    (pyatspi.ROLE_LANDMARK, 'Mailbox folders', 'name', (), (), {'xml-roles': 'navigation'}),
    (pyatspi.ROLE_PUSH_BUTTON, 'Inbox 3', 'name', (), (), {'current': 'page'}),
    (pyatspi.ROLE_PUSH_BUTTON, 'Sent', 'name', (), (), {}),
    (pyatspi.ROLE_TOGGLE_BUTTON, 'Enable Solvista mode. Hide all visual elements for screen reader use.', 'name',
     (pyatspi.STATE_FOCUSABLE,), (pyatspi.STATE_CHECKED,), {'xml-roles': 'switch'}),
    # The announcers' regions: present and live.
    (pyatspi.ROLE_SECTION, None, None, (), (), {'id': 'sr-announcements-polite', 'live': 'polite', 'atomic': 'true'}),
    (pyatspi.ROLE_SECTION, None, None, (), (),
     {'id': 'sr-announcements-assertive', 'live': 'assertive', 'atomic': 'true'}),
]


def matches(node, role, name, how, attrs):
    if node.getRole() != role:
        return False
    if how == 'name' and node.name != name:
        return False
    if how == 'label' and not (node.name or '').startswith(name):
        return False
    if how == 'text' and text_of(node) != name:
        return False
    have = attributes(node)
    return all(have.get(key) == value for key, value in attrs.items())


class Controls(ShellTestCase):

    def test_controls_have_roles_names_and_states(self):
        nodes = self.page_nodes()
        for role, name, how, states, missing, attrs in CONTROLS:
            with self.subTest(role=Atspi.role_get_name(role), name=name, attrs=attrs):
                found = [n for n in nodes if matches(n, role, name, how, attrs)]
                self.assertEqual(len(found), 1, 'expected exactly one such node')
                state = found[0].getState()
                for s in states:
                    self.assertTrue(state.contains(s), f'lacks {pyatspi.stateToString(s)}')
                for s in missing:
                    self.assertFalse(state.contains(s), f'has {pyatspi.stateToString(s)}')


class SwitchPressed(ShellTestCase):

    def test_switch_pressed_through_action_reports_state_name_and_announcement(self):
        switch = next(n for n in self.page_nodes() if n.getRole() == pyatspi.ROLE_TOGGLE_BUTTON)
        action = switch.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        self.assertIn('check', names)
        since = self.events.mark()
        self.assertTrue(action.doAction(names.index('check')))

        said = self.events.wait(lambda e: e.type == 'object:children-changed:add'
                                and e.source_id == 'sr-announcements-assertive', since)
        self.assertEqual([e.child_text for e in said], [SOLVISTA_ON])
        checked = wait_for(lambda: self.fresh(switch).getState().contains(pyatspi.STATE_CHECKED), EVENT_WAIT)
        self.assertTrue(checked, 'the switch never read as checked')
        self.assertEqual(self.fresh(switch).name, 'Disable Solvista mode. Restore visual interface.')


if __name__ == '__main__':
    unittest.main(verbosity=2)
