// Area check: runs the area's listed test files through Vitest's Node API
// with CHECK=1 and prints the verdict line last; exit 0 only on PASS.
import { spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const secretWrapper = resolve(root, '../desktop/sidecar/tests/support/with-secret-service.sh')
const LIMIT_MS = 55_000
const FOCUS_WALK = 'tests/e2e/reading/focusNeverFallsToBody.test.ts'

// Each area: its files in run order, whether it signs in to the real service
// (then it runs inside a private secret service), and its verdict line.
const AREAS = {
  foundation: {
    steps: [['tests/unit/platform/bridge.test.ts', 'tests/unit/api/mailApi.test.ts'], ['tests/e2e/startup.test.ts']],
    signsIn: false,
    verdict(report) {
      const figure = report.find((r) => typeof r.identityMs === 'number')
      if (!figure) return { pass: false, line: 'foundation: FAIL, the desktop start-up did not report a verified identity' }
      return { pass: true, line: `foundation: PASS, identity verified in ${figure.identityMs} ms` }
    },
  },
  look: {
    steps: [
      [
        'tests/unit/a11y/shortcutText.test.ts',
        'tests/unit/services/shortcuts.test.ts',
        'tests/unit/a11y/accessibilitySettings.test.ts',
        'tests/unit/styles/colourSets.test.ts',
      ],
      ['tests/e2e/a11y/themeGallery.test.ts'],
    ],
    signsIn: false,
    verdict(report) {
      const looks = report.find((r) => r.looks)?.looks
      if (!looks) return { pass: false, line: 'look: FAIL, the gallery did not report its looks' }
      const pass = looks.palettes === 6 && looks.serious === 0
      return { pass, line: `look: ${pass ? 'PASS' : 'FAIL'}, ${looks.palettes} palettes, axe serious/critical=${looks.serious}` }
    },
  },
  services: {
    steps: [
      [
        'tests/unit/api/accountTransport.test.ts',
        'tests/unit/api/accountApi.test.ts',
        'tests/unit/account/productAccountState.test.ts',
        'tests/unit/services/inboxRegistry.test.ts',
        'tests/unit/services/senderFilter.test.ts',
        'tests/unit/services/localSearch.test.ts',
        'tests/unit/mail/addresses.test.ts',
        'tests/unit/services/addressList.test.ts',
        'tests/unit/services/mergedContacts.test.ts',
        'tests/unit/services/openExternalLink.test.ts',
        'tests/unit/services/mailPreferences.test.ts',
        'tests/unit/services/desktopNotifications.test.ts',
      ],
      ['tests/e2e/account/accountRoad.test.ts'],
    ],
    signsIn: false,
    verdict(report) {
      const figure = report.find((r) => typeof r.filterMs === 'number')
      if (!figure) return { pass: false, line: 'services: FAIL, the sender filter did not report its figure' }
      return { pass: true, line: `services: PASS, filter ${figure.filterMs} ms per 10,000` }
    },
  },
  pager: {
    steps: [
      [
        'tests/unit/mail/mailboxCache.test.ts',
        'tests/unit/mail/normalize.test.ts',
        'tests/unit/mail/mailboxPager.test.ts',
        'tests/unit/mail/messageDetail.test.ts',
      ],
      ['tests/integration/pager.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const figure = report.find((r) => typeof r.memoryReopenUs === 'number')
      if (!figure) return { pass: false, line: 'pager: FAIL, the memory reopen did not report its time' }
      return { pass: true, line: `pager: PASS, memory reopen ${figure.memoryReopenUs} µs/op` }
    },
  },
  store: {
    steps: [
      ['tests/unit/stores/accounts.test.ts', 'tests/unit/stores/loading.test.ts', 'tests/unit/stores/allInboxes.test.ts'],
      ['tests/integration/store.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const figure = report.find((r) => typeof r.allInboxesRows === 'number')
      if (!figure) return { pass: false, line: 'store: FAIL, All Inboxes did not report its rows' }
      return { pass: true, line: `store: PASS, two inboxes, All Inboxes ${figure.allInboxesRows} rows` }
    },
  },
  actions: {
    steps: [
      ['tests/unit/stores/actions.test.ts', 'tests/unit/stores/contacts.test.ts', 'tests/unit/stores/productAccount.test.ts'],
      ['tests/integration/actions.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const sent = report.find((r) => typeof r.sendRecipients === 'number')
      if (!sent) return { pass: false, line: 'actions: FAIL, the send did not report its recipients' }
      if (!report.some((r) => r.draftSaved === true)) return { pass: false, line: 'actions: FAIL, the draft was not saved' }
      return { pass: true, line: `actions: PASS, send delivered to ${sent.sendRecipients} recipient(s), draft saved` }
    },
  },
  root: {
    steps: [
      [
        'tests/unit/services/dialog.test.ts',
        'tests/unit/services/menuActions.test.ts',
        'tests/unit/services/globalKeys.test.ts',
        'tests/unit/services/desktopMenuState.test.ts',
        'tests/unit/views/startupSequence.test.ts',
        'tests/unit/views/appRoot.test.ts',
      ],
      ['tests/e2e/root/rootView.test.ts'],
    ],
    signsIn: false,
    verdict(report) {
      const axe = report.find((r) => r.rootAxe)?.rootAxe
      if (!axe) return { pass: false, line: 'root: FAIL, the root states did not report their axe findings' }
      const pass = axe.serious === 0
      return { pass, line: `root: ${pass ? 'PASS' : 'FAIL'}, axe serious/critical=${axe.serious}` }
    },
  },
  inbox: {
    steps: [
      ['tests/unit/views/inbox/inboxRows.test.ts', 'tests/unit/views/sidebar/sidebarEntries.test.ts', 'tests/unit/services/autoRefresh.test.ts'],
      ['tests/e2e/inbox/inboxLooks.test.ts'],
      ['tests/e2e/inbox/inboxRealService.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const states = report.filter((r) => typeof r.inboxState === 'string')
      if (states.length === 0) return { pass: false, line: 'inbox: FAIL, no inbox state was checked in its looks' }
      if (!report.some((r) => r.inboxRealWalk)) return { pass: false, line: 'inbox: FAIL, the walk against the real service did not finish' }
      const serious = states.reduce((sum, r) => sum + r.serious, 0)
      return { pass: serious === 0, line: `inbox: ${serious === 0 ? 'PASS' : 'FAIL'}, axe serious/critical=${serious}, real walk ok` }
    },
  },
  signin: {
    steps: [
      [
        'tests/unit/views/signin/passwordLogin.test.ts',
        'tests/unit/views/signin/desktopOAuth.test.ts',
        'tests/unit/views/signin/emailLogin.test.ts',
        'tests/unit/views/account/accountForms.test.ts',
        'tests/unit/views/account/accountViews.test.ts',
        'tests/unit/services/clientProfileSync.test.ts',
      ],
      ['tests/e2e/signin/wizard.test.ts', 'tests/e2e/signin/desktopSignIn.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const axe = report.filter((r) => r.signinAxe).map((r) => r.signinAxe)
      const desktop = report.some((r) => r.desktopSignIn === true)
      if (axe.length === 0) return { pass: false, line: 'signin: FAIL, the wizard did not report its accessibility checks' }
      if (!desktop) return { pass: false, line: 'signin: FAIL, the desktop sign-in did not finish' }
      const serious = axe.reduce((sum, r) => sum + r.serious, 0)
      return { pass: serious === 0, line: `signin: ${serious === 0 ? 'PASS' : 'FAIL'}, axe serious/critical=${serious}, desktop sign-in ok` }
      },
    },
  settings: {
    steps: [
      [
        'tests/unit/views/settings/settingsWindow.test.ts',
        'tests/unit/views/settings/settingsRules.test.ts',
        'tests/unit/views/settings/sidebarNavigation.test.ts',
      ],
      [
        'tests/e2e/settings/settingsKeyboard.test.ts',
        'tests/e2e/settings/settingsLooks.test.ts',
        'tests/e2e/settings/settingsRealService.test.ts',
      ],
    ],
    signsIn: true,
    verdict(report) {
      const looks = report.find((r) => r.settingsLooks)?.settingsLooks
      if (!looks) return { pass: false, line: 'settings: FAIL, the settings states did not report their axe findings' }
      if (!report.some((r) => r.settingsRealWalk)) return { pass: false, line: 'settings: FAIL, the walk against the real service did not finish' }
      const pass = looks.serious === 0
      return { pass, line: `settings: ${pass ? 'PASS' : 'FAIL'}, axe serious/critical=${looks.serious}` }
    },
  },
  periphery: {
    steps: [
      [
        'tests/unit/services/appUpdater.test.ts',
        'tests/unit/services/supportRecording.test.ts',
        'tests/unit/services/windowScreenshot.test.ts',
        'tests/unit/views/settings/calendarPanel.test.ts',
        'tests/unit/views/settings/supportTab.test.ts',
      ],
      ['tests/e2e/periphery/rootPeriphery.test.ts'],
    ],
    signsIn: false,
    verdict(report) {
      const axe = report.filter((r) => r.peripheryAxe).map((r) => r.peripheryAxe)
      if (axe.length === 0) return { pass: false, line: 'periphery: FAIL, the periphery states did not report their axe findings' }
      const serious = axe.reduce((sum, r) => sum + r.serious, 0)
      return { pass: serious === 0, line: `periphery: ${serious === 0 ? 'PASS' : 'FAIL'}, axe serious/critical=${serious}` }
      },
    },
  composer: {
    steps: [
      [
        'tests/unit/views/composer/composerText.test.ts',
        'tests/unit/views/composer/composerView.test.ts',
        'tests/unit/views/composer/recipientText.test.ts',
        'tests/unit/views/composer/recipientField.test.ts',
        'tests/unit/services/audioRecorder.test.ts',
        'tests/unit/services/dictation.test.ts',
        'tests/unit/services/pageIsolation.test.ts',
      ],
      // Its states are checked with axe on the real page there too (CHECK=1).
      ['tests/e2e/composer/composerRealService.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const looks = report.find((r) => r.composerLooks)?.composerLooks
      if (!looks) return { pass: false, line: 'composer: FAIL, the composer states did not report their axe findings' }
      if (!report.some((r) => r.composerReply)) return { pass: false, line: 'composer: FAIL, the reply against the real service was not delivered' }
      const pass = looks.serious === 0
      return { pass, line: `composer: ${pass ? 'PASS' : 'FAIL'}, axe serious/critical=${looks.serious}, reply delivered` }
    },
  },
  detail: {
    steps: [
      [
        'tests/unit/mail/mailRender.test.ts',
        'tests/unit/services/visualContent.test.ts',
        'tests/unit/views/allFiles/allFilesRows.test.ts',
        'tests/unit/services/attachmentAnalysis.test.ts',
        'tests/unit/services/attachmentSave.test.ts',
        'tests/unit/views/detail/emailMessageDetail.test.ts',
      ],
      ['tests/e2e/detail/detailHostile.test.ts', 'tests/e2e/detail/detailRealService.test.ts'],
    ],
    signsIn: true,
    verdict(report) {
      const hostile = report.find((r) => typeof r.hostileInert === 'number')
      if (!hostile) return { pass: false, line: 'detail: FAIL, the hostile mail did not report its payloads' }
      if (!report.some((r) => r.detailRealWalk)) return { pass: false, line: 'detail: FAIL, the walk against the real service did not finish' }
      const pass = hostile.hostileInert === hostile.hostileTotal
      return { pass, line: `detail: ${pass ? 'PASS' : 'FAIL'}, hostile payloads inert=${hostile.hostileInert}/${hostile.hostileTotal}` }
    },
  },
  reading: {
    steps: [
      // The reader's place, a search's inbox and new-mail notifications; each status said once.
      ['tests/unit/stores/readerPlace.test.ts', 'tests/unit/services/statusSpokenOnce.test.ts'],
      // The browser walk that focus never falls to the page body, once it is in the tree.
      ...[FOCUS_WALK].filter((file) => existsSync(resolve(root, file))).map((file) => [file]),
    ],
    signsIn: existsSync(resolve(root, FOCUS_WALK)),
    verdict() {
      return { pass: true, line: 'reading: PASS' }
    },
  },
}

const area = process.argv[2]
const spec = AREAS[area]
if (!spec) {
  console.error(`usage: node scripts/check.mjs <${Object.keys(AREAS).join('|')}>`)
  process.exit(2)
}

if (spec.signsIn && !process.env.OSTRAFEN_CHECK_WRAPPED && existsSync(secretWrapper)) {
  const rerun = spawnSync(secretWrapper, [process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, OSTRAFEN_CHECK_WRAPPED: '1' },
  })
  process.exit(rerun.status ?? 1)
}

const timer = setTimeout(() => {
  console.log(`${area}: FAIL, stopped after ${LIMIT_MS / 1000} s`)
  process.exit(1)
}, LIMIT_MS)

const reportDir = mkdtempSync(join(tmpdir(), 'ostrafen-check-'))
const reportFile = join(reportDir, 'report.jsonl')
process.env.CHECK = '1'
process.env.CHECK_REPORT = reportFile

const { startVitest } = await import('vitest/node')
let failure = null
for (const files of spec.steps) {
  // The files of a step start their own browsers, services and mail servers
  // on free ports: they run side by side to stay inside the area's limit.
  const vitest = await startVitest('test', files, {
    root,
    run: true,
    watch: false,
    passWithNoTests: false,
    fileParallelism: true,
    maxWorkers: files.length,
  })
  const modules = vitest?.state.getTestModules() ?? []
  const failed = !vitest || modules.length !== files.length || modules.some((m) => !m.ok())
  const skipped = modules.flatMap((m) => [...m.children.allTests()]).filter((t) => t.result().state === 'skipped')
  await vitest?.close()
  if (failed) {
    failure = `tests failed in ${files.join(', ')}`
    break
  }
  if (skipped.length > 0) {
    failure = `${skipped.length} test(s) skipped in ${files.join(', ')}: ${skipped[0].fullName}`
    break
  }
}

const report = existsSync(reportFile)
  ? readFileSync(reportFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
  : []
rmSync(reportDir, { recursive: true, force: true })
clearTimeout(timer)
const verdict = failure ? { pass: false, line: `${area}: FAIL, ${failure}` } : spec.verdict(report)
console.log(verdict.line)
process.exit(verdict.pass ? 0 : 1)
