// The floating Solvista switch of the test pages, as the root view shows it:
// looks switch Solvista on with it the way a user does. Call in a setup; the
// result renders the switch.
import { h, ref } from 'vue'
import { settings } from '../src/a11y/accessibilitySettings'
import { updateSetting } from '../src/a11y/useAccessibility'

export function useSolvistaToggle() {
  const solvista = ref(Boolean(settings.value.solVista))
  const toggle = () => {
    updateSetting('solVista', !settings.value.solVista)
    solvista.value = Boolean(settings.value.solVista)
  }
  return () =>
    h(
      'button',
      {
        type: 'button',
        class: 'solvista-toggle',
        role: 'switch',
        'aria-checked': String(solvista.value),
        'aria-label': solvista.value
          ? 'Disable Solvista mode. Restore visual interface.'
          : 'Enable Solvista mode. Hide all visual elements for screen reader use.',
        onClick: toggle,
      },
      [
        h('span', { class: 'solvista-toggle-icon', 'aria-hidden': 'true' }, '●'),
        h('span', { class: 'solvista-toggle-label' }, solvista.value ? 'Show UI' : 'Solvista'),
      ],
    )
}
