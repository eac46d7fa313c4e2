// The page's Content-Security-Policy, written into the built index.html as its first element
// (vite.config.ts). Scripts come only from the page's own files (no inline script, no eval); the
// only network connections are the Firebase services that the remote-configuration fetch uses;
// no frames, plugins, forms or base URL. The desktop shells serve the page from an origin of its
// own (orvel://app on Linux, https://app.orvel.invalid on Windows), which 'self' names.

/** Hosts that the Firebase Remote Config and Storage clients talk to. */
export const FIREBASE_HOSTS = [
  'https://firebaseinstallations.googleapis.com',
  'https://firebaseremoteconfig.googleapis.com',
  'https://firebasestorage.googleapis.com',
] as const;

export const CONTENT_SECURITY_POLICY = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self'",
  "font-src 'self'",
  `connect-src 'self' ${FIREBASE_HOSTS.join(' ')}`,
  "frame-src 'none'",
  "worker-src 'none'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
