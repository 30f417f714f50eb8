// The six mailbox providers of the sign-in wizard, in screen and arrow-key
// order, with the texts that name their own sites.
import gmailLogo from '../../assets/providers/gmail.png'
import outlookLogo from '../../assets/providers/outlook.png'
import appleLogo from '../../assets/providers/apple.png'
import yahooLogo from '../../assets/providers/yahoo.png'
import protonLogo from '../../assets/providers/proton-mail.png'
import emailLogo from '../../assets/providers/email.png'

export type ProviderCardId = 'gmail' | 'outlook' | 'apple_mail' | 'yahoo' | 'proton' | 'other'

export interface MailProviderCard {
  id: ProviderCardId
  name: string
  description: string
  /** Logo picture; empty when the card shows its glyph instead. */
  iconSrc: string
  /** White outline glyph, 24 x 24 view box drawn at 28 x 28. */
  svg: string
  gradient: string
  /** Example address of the empty e-mail field. */
  placeholder: string
}

/** Site-specific texts, kept in one place so a changed address is one edit. */
export const signInSettings = {
  placeholderDomains: {
    gmail: 'gmail.com',
    outlook: 'outlook.com',
    apple_mail: 'icloud.com',
    yahoo: 'yahoo.com',
    proton: 'proton.me',
    other: 'example.com',
  } satisfies Record<ProviderCardId, string>,
  appleAccountSite: 'https://appleid.apple.com',
  icloudMailDomains: ['icloud.com', 'me.com', 'mac.com'],
} as const

function glyph(body: string): string {
  return (
    '<svg viewBox="0 0 24 24" width="28" height="28" fill="none" stroke="white" stroke-width="1.8" ' +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`
  )
}

const ENVELOPE = '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3.5 7l8.5 6 8.5-6"/>'

const placeholder = (id: ProviderCardId) => `you@${signInSettings.placeholderDomains[id]}`

export const mailProviderCards: readonly MailProviderCard[] = Object.freeze([
  {
    id: 'gmail',
    name: 'Gmail',
    description: 'Sign in securely with your Google account',
    iconSrc: gmailLogo,
    svg: glyph('<path d="M5 18V6l7 7 7-7v12"/>'),
    gradient: 'linear-gradient(135deg, #EA4335 0%, #FBBC05 50%, #34A853 75%, #4285F4 100%)',
    placeholder: placeholder('gmail'),
  },
  {
    id: 'outlook',
    name: 'Outlook',
    description: 'Outlook, Hotmail, and Microsoft 365.',
    iconSrc: outlookLogo,
    svg: glyph('<circle cx="12" cy="12" r="6.5"/>'),
    gradient: 'linear-gradient(135deg, #0078D4, #005A9E)',
    placeholder: placeholder('outlook'),
  },
  {
    id: 'apple_mail',
    name: 'Apple Mail',
    description: 'iCloud Mail for your Apple ID email.',
    iconSrc: appleLogo,
    svg: glyph('<path d="M7 18h10.5a3.5 3.5 0 0 0 .4-6.98A5.5 5.5 0 0 0 7.3 9.6 4.2 4.2 0 0 0 7 18z"/>'),
    gradient: 'linear-gradient(135deg, #5AC8FA, #007AFF)',
    placeholder: placeholder('apple_mail'),
  },
  {
    id: 'yahoo',
    name: 'Yahoo',
    description: 'Connect your Yahoo Mail account',
    iconSrc: yahooLogo,
    svg: glyph('<path d="M6 5l6 7.5L18 5M12 12.5V19"/>'),
    gradient: 'linear-gradient(135deg, #6001D2, #410093)',
    placeholder: placeholder('yahoo'),
  },
  {
    id: 'proton',
    name: 'ProtonMail',
    description: 'Requires ProtonMail Bridge running locally',
    iconSrc: protonLogo,
    svg: glyph('<rect x="5" y="11" width="14" height="9" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>'),
    gradient: 'linear-gradient(135deg, #6D4AFF, #8B6CFF)',
    placeholder: placeholder('proton'),
  },
  {
    id: 'other',
    name: 'Other',
    description: 'Any IMAP account — we can look up server settings from your email domain',
    iconSrc: emailLogo,
    svg: glyph(ENVELOPE),
    gradient: 'linear-gradient(135deg, #6b7280, #4b5563)',
    placeholder: placeholder('other'),
  },
] satisfies MailProviderCard[])

export function findProviderCard(id: string | null | undefined): MailProviderCard | null {
  return mailProviderCards.find((card) => card.id === id) ?? null
}

/** The account site as read out: "appleid dot apple dot com". */
export function spokenAddress(address: string): string {
  return address.replace(/^https?:\/\//, '').replace(/\/$/, '').split('.').join(' dot ')
}

/** "Use your @icloud.com, @me.com, or @mac.com address." */
export function icloudDomainsHelp(): string {
  const names = signInSettings.icloudMailDomains.map((domain) => `@${domain}`)
  const listed = names.length > 1 ? `${names.slice(0, -1).join(', ')}, or ${names[names.length - 1]}` : names.join('')
  return `Use your ${listed} address.`
}

/** The hint under the password field, or null. */
export function passwordHintFor(card: MailProviderCard | null): string | null {
  if (card?.id === 'proton') return 'Make sure ProtonMail Bridge is running on your computer'
  if (card?.id === 'apple_mail') {
    return `Do not enter your Apple ID password here. Generate an app-specific password at ${signInSettings.appleAccountSite} and paste it here instead.`
  }
  return null
}

/** Polite announcement when the sign-in step shows a card. */
export function signInAnnouncement(card: MailProviderCard | null): string {
  if (!card) return 'Login. Follow the instructions on this screen.'
  switch (card.id) {
    case 'gmail':
      return 'Login with Gmail. Press the button to login with your Google account.'
    case 'outlook':
      return 'Login with Outlook. Use Microsoft login, or email and password if you prefer.'
    case 'apple_mail':
      return `Login with Apple Mail. Use your iCloud email address and an app-specific password from ${spokenAddress(signInSettings.appleAccountSite)}, not your Apple ID password.`
    default:
      return `Login with ${card.name}. Enter your email and password.`
  }
}
