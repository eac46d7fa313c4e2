// Firebase web application configuration of this deployment.
// Replace the placeholder values with the project's own before a release
// build; with these placeholders the configuration fetch fails, is logged
// to the console, and the app keeps the configuration it stored before.

export const firebaseConfig = {
  apiKey: 'REPLACE-WITH-API-KEY',
  authDomain: 'orvel-placeholder.firebaseapp.com',
  projectId: 'orvel-placeholder',
  storageBucket: 'orvel-placeholder.appspot.com',
  messagingSenderId: '000000000000',
  appId: '1:000000000000:web:0000000000000000000000',
  measurementId: 'G-0000000000',
} as const;
