// Draws public/app-icon.png (1024 x 1024 RGBA): the logo on an opaque grey ground.
// Run by hand when the icon changes: node scripts/make-app-icon.mjs
import { writeFileSync } from 'node:fs'
import { encodeRgbaPng } from './png.mjs'

const size = 1024
const pixels = Buffer.alloc(size * size * 4)
const set = (x, y, [r, g, b]) => {
  const i = (y * size + x) * 4
  pixels[i] = r
  pixels[i + 1] = g
  pixels[i + 2] = b
  pixels[i + 3] = 255
}
const insideRounded = (x, y, x0, y0, w, h, r) => {
  const dx = Math.max(x0 + r - x, 0, x - (x0 + w - r))
  const dy = Math.max(y0 + r - y, 0, y - (y0 + h - r))
  return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h && dx * dx + dy * dy <= r * r
}
// Distance from a point to a segment, for the white strokes of the cube.
const segment = (px, py, [ax, ay], [bx, by]) => {
  const t = Math.max(0, Math.min(1, ((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
  return Math.hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay)))
}
const s = 2 // logo drawn at 512, scaled up
const hex = [[256, 132], [372, 196], [372, 324], [256, 388], [140, 324], [140, 196]].map(([x, y]) => [x * s, y * s])
const lines = [
  ...hex.map((p, i) => [p, hex[(i + 1) % hex.length], 14]),
  [hex[5], [512, 520], 14], [[512, 520], hex[1], 14], [[512, 520], hex[3], 14],
  ...[0, 32, 64].map((d) => [[336, 472 + d * 2], [456, 540 + d * 2], 8]),
  ...[0, 32, 64].map((d) => [[568, 540 + d * 2], [688, 472 + d * 2], 8]),
]
for (let y = 0; y < size; y++) {
  for (let x = 0; x < size; x++) {
    let colour = [128, 132, 138]
    if (insideRounded(x, y, 144, 144, 736, 736, 168)) colour = [43, 52, 66]
    for (const [a, b, w] of lines) if (segment(x, y, a, b) <= w) colour = [255, 255, 255]
    set(x, y, colour)
  }
}
const png = encodeRgbaPng(size, size, pixels)
writeFileSync(new URL('../public/app-icon.png', import.meta.url), png)
