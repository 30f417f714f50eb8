// Every state of the composer in every look: axe on the live page finds
// nothing serious or critical. The browser has a fake microphone that is
// granted without a prompt. Set OSTRAFEN_E2E_SCREENSHOTS to a folder to keep
// a picture of each state.
import { describe, expect, it } from 'vitest'
import { forEachLook, isShotLook, type Look } from '../../support/a11y'
import { FAKE_MEDIA_ARGS } from '../../support/browser'
import { inboxReady, useInboxPages } from '../inbox/inboxPages'
import { checkEveryState, CONTACTS, STATES } from './composerStates'

const openInbox = useInboxPages({ args: FAKE_MEDIA_ARGS })

describe('every composer state in every look', () => {
  it('no serious or critical axe finding in any state', async () => {
    // A short list behind the composer: the checks are about the composer.
    const { page } = await openInbox({ standIn: { messagesPerFolder: 5 }, storage: { ostrafen_merged_sent_contacts_v1: CONTACTS } })
    let checked = 0
    // Every state in each look, one after the other on the same page: the
    // composer closes between them, as it does for the user, and the looks
    // after the first are switched in place.
    const looks = await forEachLook(
      page,
      async (look: Look) => {
        await inboxReady(page)
        checked += await checkEveryState(page, look.name, isShotLook(look))
      },
      { inPlace: true },
    )
    expect(checked).toBe(STATES.length * looks.length)
  }, 600_000)
})
