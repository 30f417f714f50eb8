import { randomUUID } from 'node:crypto'
import { copyFileSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { HOSTED_ACCOUNT_SERVICE } from './src/api/accountHost.ts'

const root = import.meta.dirname
const assetsDir = '_app'

// Static hosts answer unknown paths with 200.html or 404.html; both are the
// same page so the app decides. The manifests describe the build only: the
// page never polls them.
function staticPages(): Plugin {
  let outDir = ''
  return {
    name: 'ostrafen-static-pages',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir)
    },
    writeBundle() {
      const index = resolve(outDir, 'index.html')
      copyFileSync(index, resolve(outDir, '200.html'))
      copyFileSync(index, resolve(outDir, '404.html'))
      const id = randomUUID()
      const timestamp = Date.now()
      const builds = resolve(outDir, assetsDir, 'builds')
      mkdirSync(resolve(builds, 'meta'), { recursive: true })
      writeFileSync(resolve(builds, 'latest.json'), JSON.stringify({ id, timestamp }))
      writeFileSync(resolve(builds, 'meta', `${id}.json`), JSON.stringify({ id, timestamp, prerendered: [] }))
    },
  }
}

// The minifier rewrites DOMPurify's argument-copying loop in `unapply` into a
// spread and a slice: two arrays on every call of the wrapper through which
// the cleaner makes each DOM read and string test, a quarter of the time it
// takes to clean a large newsletter. Rest parameters, which the minifier
// leaves alone, do the same with one array.
export const UNAPPLY_LOOP =
  /function unapply\(func\) \{\s*return function\s*\(thisArg\) \{\s*for \(var (\w+) = arguments\.length, args = new Array\(\1 > 1 \? \1 - 1 : 0\), (\w+) = 1; \2 < \1; \2\+\+\) (?:\{\s*)?args\[\2 - 1\] = arguments\[\2\];\s*(?:\}\s*)?return apply\(func, thisArg, args\);\s*\};\s*\}/

export function cleanerRestArguments(): Plugin {
  return {
    name: 'ostrafen-cleaner-rest-arguments',
    apply: 'build',
    transform(code, id) {
      if (!/[\\/]dompurify[\\/]dist[\\/]purify\.es\.mjs$/.test(id)) return null
      if (!UNAPPLY_LOOP.test(code)) {
        this.warn('DOMPurify no longer has the unapply loop this build rewrites; the mail cleaner may be slower')
        return null
      }
      return { code: code.replace(UNAPPLY_LOOP, 'function unapply(func) {\n\treturn function(thisArg, ...args) {\n\t\treturn apply(func, thisArg, args);\n\t};\n}'), map: null }
    },
  }
}

// Test-only pages under e2e/ go into the e2e build beside the real page.
function e2eInputs(): Record<string, string> {
  const inputs: Record<string, string> = { index: resolve(root, 'index.html') }
  for (const name of readdirSync(resolve(root, 'e2e'))) {
    if (name.endsWith('.html')) inputs[`e2e/${name.slice(0, -5)}`] = resolve(root, 'e2e', name)
  }
  return inputs
}

// The e2e build talks to a placeholder account service that tests route to
// their fake; the name never resolves, so nothing can leave the machine.
const E2E_ACCOUNT_BASE = 'https://account.e2e.invalid'

export default defineConfig(({ mode }) => {
  if (mode === 'e2e') process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL ??= E2E_ACCOUNT_BASE
  // Release builds reach the hosted account service; a deployment may name another.
  if (mode === 'production') process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL ??= HOSTED_ACCOUNT_SERVICE
  return {
  root,
  base: '/',
  plugins: [vue(), staticPages(), cleanerRestArguments()],
  envPrefix: ['VITE_', 'KRELL_', 'PAGORA_PUBLIC_'],
  resolve: { alias: { '@': resolve(root, 'src') } },
  build: {
    outDir: mode === 'e2e' ? '.output/e2e' : '.output/public',
    emptyOutDir: true,
    assetsDir,
    target: 'es2022',
    sourcemap: false,
    rolldownOptions: mode === 'e2e' ? { input: e2eInputs() } : undefined,
  },
  server: {
    host: '127.0.0.1',
    port: 3140,
    strictPort: true,
    proxy: { '/api': 'http://127.0.0.1:8009' },
  },
  }
})
