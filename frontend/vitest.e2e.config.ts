import { defineConfig } from 'vitest/config';

// Browser tests: the built page (dist/) in headless Debian Chromium,
// driven through playwright-core. One file at a time keeps the load low.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
