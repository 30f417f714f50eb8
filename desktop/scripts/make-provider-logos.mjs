// Draws the six provider logos of the sign-in views (512 x 512 RGBA PNG):
// the card's gradient on a rounded square with a white glyph.
// Run by hand when a logo changes: node scripts/make-provider-logos.mjs
import { mkdirSync, writeFileSync } from 'node:fs'
import { encodeRgbaPng } from './png.mjs'

const size = 512
const outDir = new URL('../src/assets/providers/', import.meta.url)

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16))
const clamp01 = (v) => Math.max(0, Math.min(1, v))

// Signed distances (negative inside), in pixels.
const roundedBox = (x, y, x0, y0, x1, y1, r) => {
  const cx = (x0 + x1) / 2
  const cy = (y0 + y1) / 2
  const qx = Math.abs(x - cx) - ((x1 - x0) / 2 - r)
  const qy = Math.abs(y - cy) - ((y1 - y0) / 2 - r)
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r
}
const circle = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r
const segment = (x, y, [ax, ay], [bx, by]) => {
  const t = clamp01(((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2))
  return Math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay)))
}
const polyline = (points, width) => (x, y) => {
  let d = Infinity
  for (let i = 1; i < points.length; i++) d = Math.min(d, segment(x, y, points[i - 1], points[i]))
  return d - width / 2
}
const ring = (cx, cy, r, width) => (x, y) => Math.abs(circle(x, y, cx, cy, r)) - width / 2
const union = (...shapes) => (x, y) => Math.min(...shapes.map((s) => s(x, y)))
const outlineBox = (x0, y0, x1, y1, r, width) => (x, y) => Math.abs(roundedBox(x, y, x0, y0, x1, y1, r)) - width / 2

const W = 26
const envelope = union(outlineBox(116, 156, 396, 356, 28, W), polyline([[124, 172], [256, 270], [388, 172]], W))

const LOGOS = [
  { file: 'gmail', stops: [['#EA4335', 0], ['#FBBC05', 0.5], ['#34A853', 0.75], ['#4285F4', 1]], glyph: polyline([[150, 360], [150, 160], [256, 268], [362, 160], [362, 360]], 34) },
  { file: 'outlook', stops: [['#0078D4', 0], ['#005A9E', 1]], glyph: union(ring(256, 256, 104, 34)) },
  {
    file: 'apple',
    stops: [['#5AC8FA', 0], ['#007AFF', 1]],
    glyph: union(
      (x, y) => circle(x, y, 196, 290, 64),
      (x, y) => circle(x, y, 278, 250, 92),
      (x, y) => circle(x, y, 346, 298, 56),
      (x, y) => roundedBox(x, y, 132, 290, 402, 354, 32),
    ),
  },
  { file: 'yahoo', stops: [['#6001D2', 0], ['#410093', 1]], glyph: union(polyline([[170, 150], [256, 262], [342, 150]], 38), polyline([[256, 262], [256, 372]], 38)) },
  {
    file: 'proton-mail',
    stops: [['#6D4AFF', 0], ['#8B6CFF', 1]],
    glyph: union(
      (x, y) => roundedBox(x, y, 168, 236, 344, 372, 24),
      (x, y) => (y > 236 ? Infinity : Math.abs(circle(x, y, 256, 222, 64)) - 15),
      polyline([[192, 222], [192, 240]], 30),
      polyline([[320, 222], [320, 240]], 30),
    ),
  },
  { file: 'email', stops: [['#6b7280', 0], ['#4b5563', 1]], glyph: envelope },
]

function gradientAt(stops, t) {
  for (let i = 1; i < stops.length; i++) {
    const [c1, p1] = stops[i]
    const [c0, p0] = stops[i - 1]
    if (t <= p1) {
      const k = p1 === p0 ? 0 : (t - p0) / (p1 - p0)
      return hex(c0).map((v, j) => Math.round(v + (hex(c1)[j] - v) * k))
    }
  }
  return hex(stops[stops.length - 1][0])
}

function draw({ stops, glyph }) {
  const pixels = Buffer.alloc(size * size * 4)
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const px = x + 0.5
      const py = y + 0.5
      const base = clamp01(0.5 - roundedBox(px, py, 16, 16, 496, 496, 112))
      const mark = clamp01(0.5 - glyph(px, py)) * base
      // 135deg: from the top left corner to the bottom right one.
      const [r, g, b] = gradientAt(stops, clamp01((px + py) / (2 * size)))
      const i = (y * size + x) * 4
      pixels[i] = Math.round(r + (255 - r) * mark)
      pixels[i + 1] = Math.round(g + (255 - g) * mark)
      pixels[i + 2] = Math.round(b + (255 - b) * mark)
      pixels[i + 3] = Math.round(255 * base)
    }
  }
  return encodeRgbaPng(size, size, pixels)
}

mkdirSync(outDir, { recursive: true })
for (const logo of LOGOS) writeFileSync(new URL(`${logo.file}.png`, outDir), draw(logo))
