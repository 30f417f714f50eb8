import { defineConfig, mergeConfig } from 'vitest/config'
import viteConfig from './vite.config.ts'

// Three projects: unit (happy-dom, fakes only), integration (happy-dom
// against a real service), e2e (Node driving a real browser).
export default defineConfig(async (env) =>
  mergeConfig(await (viteConfig as (e: typeof env) => object)(env), {
    test: {
      projects: [
        {
          extends: true,
          test: {
            name: 'unit',
            environment: 'happy-dom',
            // Worker threads start and hand over files for less CPU than
            // child processes: a quarter less on a 2-core machine.
            pool: 'threads',
            include: ['tests/unit/**/*.test.ts'],
            setupFiles: ['tests/support/unitSetup.ts'],
            // A file's first test also pays for compiling what it imports,
            // which took over 15 s beside a full parallel test run: the limits
            // only catch hangs, so they leave room for that.
            testTimeout: 60_000,
            hookTimeout: 60_000,
          },
        },
        {
          extends: true,
          test: {
            name: 'integration',
            environment: 'happy-dom',
            include: ['tests/integration/**/*.test.ts'],
            testTimeout: 30_000,
            hookTimeout: 30_000,
          },
        },
        {
          extends: true,
          test: {
            name: 'e2e',
            environment: 'node',
            include: ['tests/e2e/**/*.test.ts'],
            // Beside a full parallel test run a browser case takes up to ten
            // times as long as alone (the first of a file most, while every
            // folder starts at once): the limits only catch hangs.
            testTimeout: 180_000,
            hookTimeout: 180_000,
            fileParallelism: false,
          },
        },
      ],
    },
  }),
)
