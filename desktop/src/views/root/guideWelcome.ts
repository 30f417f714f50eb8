// The welcome dialog that follows a new product account: it offers the Guide
// tab of the settings window, else opens the default mailbox, and then hands
// focus back to the main region. One dialog at a time.
import { nextTick } from 'vue'
import { errorText } from '../../platform/raceWithTimeout'
import { openDialog } from '../../services/dialog'
import { revealFullInterface } from '../../services/mailboxViewPreferences'
import { openSettingsWindow } from '../../services/openSettings'
import { useAccountsStore } from '../../stores/accounts'
import { useMailboxStore } from '../../stores/mailbox'

export interface GuideWelcomeContext {
  /** Whether the streamlined view hides the sidebar the Guide talks about. */
  streamlined(): boolean
  focusMainRegion(): Promise<void>
}

export function createGuideWelcome({ streamlined, focusMainRegion }: GuideWelcomeContext): () => Promise<void> {
  const mailboxStore = useMailboxStore()
  const accountsStore = useAccountsStore()
  let welcomeOpen = false

  return async function openGuideWelcome(): Promise<void> {
    if (welcomeOpen) return
    welcomeOpen = true
    let confirmed = false
    try {
      await nextTick()
      ;({ confirmed } = await openDialog({
        title: 'Welcome to Ostrafen',
        description:
          'Your account is ready. Open the Guide tab for a detailed screen-reader walkthrough of how Ostrafen is laid out and how focus moves through it.',
        sections: [
          {
            title: 'What the Guide includes',
            items: [
              'A schematic map of the sidebar, center list, message detail view, dialogs, and mailbox switcher from the perspective of a screen reader.',
              'Detailed orientation notes about what focus reaches first, what each region contains, and what changes when you open a message.',
              'Key features like Solvista, Streamlined Mode, All Files, and All Inboxes that change how navigation feels.',
            ],
          },
        ],
        confirmLabel: 'Go to Guide',
        cancelLabel: 'Go to Inbox',
        confirmFirst: true,
        priority: 'info',
      }))
    } finally {
      welcomeOpen = false
    }
    if (confirmed) {
      if (streamlined()) revealFullInterface()
      mailboxStore.showSidebar = true
      await nextTick()
      openSettingsWindow('guide')
      return
    }
    if (accountsStore.accounts.length > 0) {
      try {
        await mailboxStore.openDefaultMailbox({ force: true, preferCache: true, skipNetworkIfFresh: false })
      } catch (error) {
        console.warn('[Ostrafen] Failed to open inbox from welcome dialog:', errorText(error))
      }
    }
    await focusMainRegion()
  }
}
