// What a provider id reads as wherever a mailbox is named to the user.

const LABELS: Readonly<Record<string, string>> = {
  gmail: 'Gmail',
  // The service names a Gmail mailbox signed in with an app password this way.
  gmail_imap: 'Gmail',
  outlook: 'Outlook',
  outlook_graph: 'Outlook',
  yahoo: 'Yahoo',
  apple_mail: 'Apple Mail',
  icloud: 'iCloud',
  proton: 'Proton',
  other: 'Other',
}

/** The display label of a provider id; an unknown id is shown as it stands. */
export function providerLabel(provider: string | null | undefined): string {
  const id = provider ?? ''
  return Object.hasOwn(LABELS, id) ? LABELS[id] : id
}
