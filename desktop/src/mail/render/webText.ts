// What counts as a web link, and the words of an HTML body: shared by the
// mail renderers and by the checks that read a message's content.

const WEB_LINK = /^https?:\/\//i

/** An http or https address; links of any other scheme never leave for the browser. */
export function isWebAddress(address: string): boolean {
  return WEB_LINK.test(address.trim())
}

/** An inert document of `html` (nothing in it loads or runs); null for no HTML or where no parser exists. */
export function parseInertHtml(html: string): Document | null {
  if (!html || typeof DOMParser === 'undefined') return null
  return new DOMParser().parseFromString(html, 'text/html')
}

/** The text of an HTML body; "" for no HTML or where no parser exists. */
export function htmlBodyText(html: string): string {
  return parseInertHtml(html)?.body?.textContent ?? ''
}
