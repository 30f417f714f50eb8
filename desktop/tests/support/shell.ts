// Typed access to the fake shell for unit and integration tests.
import './fakeShell.js'

export interface ShellCall {
  cmd: string
  args: Record<string, unknown>
  result?: unknown
  error?: string
}

export interface FakeShellOptions {
  metadata?: { nativeMenu?: boolean; platform?: string }
  replies?: Record<string, unknown>
  syncListen?: boolean
  convertFails?: boolean
}

export interface FakeShell {
  calls: ShellCall[]
  reply(cmd: string, value: unknown): FakeShell
  callsOf(cmd: string): ShellCall[]
  emit(event: string, payload: unknown): number
  listenerCount(event: string): number
  uninstall(): void
}

interface FakeShellGlobal {
  install(options?: FakeShellOptions): FakeShell
  isGranted(cmd: string): boolean
  current: FakeShell | null
}

const fake = () => (globalThis as unknown as { __ostrafenFakeShell: FakeShellGlobal }).__ostrafenFakeShell

export const LINUX_SHELL = { nativeMenu: true, platform: 'linux' }

/** The keys of the menu state record, in the order the shell's menu reads them. */
export const MENU_STATE_KEYS = [
  'solVista', 'screenReaderMode', 'alwaysPreferPlainText', 'defaultComposePlainText', 'autoDarkMode', 'highContrast',
  'reduceMotion', 'readableFont', 'textSpacing', 'soundEnabled', 'largerControls', 'strongerBorders',
  'reduceTransparency', 'streamlinedMode', 'hideSidebarLabels', 'largeInboxCheckboxes', 'appearanceMode',
  'windowScreenshotShortcutEnabled', 'windowScreenshotShortcut',
]

export function installFakeShell(options: FakeShellOptions = { metadata: LINUX_SHELL }): FakeShell {
  return fake().install(options)
}

export function uninstallFakeShell(): void {
  fake().current?.uninstall()
}

export const isGranted = (cmd: string) => fake().isGranted(cmd)
