// Outside pages of this deployment. Set the real addresses before a
// release build; the values below are placeholders.

export const links = {
  privacyPolicy: 'https://orvelvpn.example/privacy',
  termsOfUse: 'https://orvelvpn.example/terms',
  /** The support post in the product's messenger community channel. */
  support: 'https://orvelvpn.example/community/support',
  /** Where a newer release of the desktop program is downloaded. */
  download: 'https://orvelvpn.example/download',
} as const;
