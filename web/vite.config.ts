// Build of the browser client. The output is carried inside the server program, so it
// goes straight to internal/web/dist; `npm run dev` proxies the API to a running server.
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

const outDir = fileURLToPath(new URL('../internal/web/dist', import.meta.url));
const server = process.env.KEL_DEV_SERVER ?? 'http://127.0.0.1:8080';
const isolated = ['src/live/LiveView.test.tsx'];

export default defineConfig({
  plugins: [react()],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    sourcemap: false,
    // One stylesheet, loaded with the start page: the screens load their code when opened,
    // but their styles keep the one cascade order they were written for (and some screens
    // use classes another screen's sheet defines). Compressed it is a few kilobytes.
    cssCodeSplit: false,
    // The charting and the 3D library are a chunk each, loaded only on the screens that
    // show a chart or a scene; any other chunk this big would be new weight on a screen.
    chunkSizeWarningLimit: 700,
  },
  server: {
    proxy: {
      '/api': { target: server, changeOrigin: false },
      '/ws': { target: server, ws: true, changeOrigin: false },
    },
  },
  test: {
    environment: 'jsdom',
    restoreMocks: true,
    setupFiles: ['src/test/setup.ts'],
    // The 1,000-row rendering test takes seconds on a small, busy CI machine.
    testTimeout: 30_000,
    projects: [
      // The files of a worker share one document and module cache: a fresh environment
      // per file took five times as long as the tests themselves. The setup file starts
      // each file as on a fresh page.
      {
        extends: true,
        test: {
          name: 'shared',
          include: ['src/**/*.test.{ts,tsx}'],
          exclude: isolated,
          isolate: false,
        },
      },
      // A file that replaces a module (vi.mock) needs a module cache of its own.
      { extends: true, test: { name: 'isolated', include: isolated } },
    ],
  },
});
