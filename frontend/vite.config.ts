/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { CONTENT_SECURITY_POLICY } from './src/lib/csp';

// The built page carries its Content-Security-Policy as the first element of its head, before any
// script or style it names (the development server, with its hot-reload socket, goes without).
function contentSecurityPolicy(): Plugin {
  return {
    name: 'orvel-content-security-policy',
    apply: 'build',
    transformIndexHtml: () => [
      {
        tag: 'meta',
        attrs: { 'http-equiv': 'Content-Security-Policy', content: CONTENT_SECURITY_POLICY },
        injectTo: 'head-prepend',
      },
    ],
  };
}

// The desktop shell serves the built files from its own URI scheme
// (orvel://app/), so every asset path in the output must be relative.
export default defineConfig({
  base: './',
  plugins: [svelte(), contentSecurityPolicy()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.40+ (Debian 12) and WebView2 both handle this level.
    target: ['es2020', 'safari15', 'chrome100'],
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
