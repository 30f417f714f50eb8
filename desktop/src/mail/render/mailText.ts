// A plain-text body as DOM nodes: the text stays text (nothing in it is
// ever parsed as markup), web addresses become links, line breaks <br>.

// An address ends at white space, at a quote or at an angle bracket, so
// `https://a.example/"><img ...>` links to https://a.example/ only.
const WEB_ADDRESS = /https?:\/\/[^\s<>"']+/gi

export function renderMailText(text: unknown, doc: Document = document): DocumentFragment {
  const fragment = doc.createDocumentFragment()
  if (typeof text !== 'string' || !text) return fragment
  text.split(/\r?\n/).forEach((line, index) => {
    if (index > 0) fragment.appendChild(doc.createElement('br'))
    let at = 0
    for (const match of line.matchAll(WEB_ADDRESS)) {
      const start = match.index ?? 0
      if (start > at) fragment.appendChild(doc.createTextNode(line.slice(at, start)))
      const link = doc.createElement('a')
      link.setAttribute('href', match[0])
      link.setAttribute('target', '_blank')
      link.setAttribute('rel', 'noopener noreferrer')
      link.textContent = match[0]
      fragment.appendChild(link)
      at = start + match[0].length
    }
    if (at < line.length) fragment.appendChild(doc.createTextNode(line.slice(at)))
  })
  return fragment
}
