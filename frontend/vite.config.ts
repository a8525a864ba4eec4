import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// Two pages share one bundle (React, the shell interface, shared styles). The output folder is
// given by the build (BIRCH_FRONTEND_OUT) so that CMake can embed a folder it emptied first.

// The maker's About links are settings of the build.
const links = {
  __MWK_TERMS_URL__: JSON.stringify(process.env.BIRCH_TERMS_URL ?? 'https://birchrun.app/terms'),
  __MWK_PRIVACY_URL__: JSON.stringify(process.env.BIRCH_PRIVACY_URL ?? 'https://birchrun.app/privacy'),
  __MWK_SUPPORT_EMAIL__: JSON.stringify(process.env.BIRCH_SUPPORT_EMAIL ?? 'support@birchrun.app'),
};

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  define: links,
  build: {
    outDir: process.env.BIRCH_FRONTEND_OUT ?? 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        trayMenu: resolve(__dirname, 'tray_menu.html'),
      },
      output: {
        manualChunks: (id) =>
          id.includes('node_modules') || id.includes('/src/shell') ? 'shared' : undefined,
      },
    },
  },
  test: {
    environment: 'node',
    // Deadlines, not speed limits: a busy two-core machine renders a view many times slower than a quiet one.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'ui-kit/**/*.test.ts', 'ui-kit/**/*.test.tsx'],
  },
});
