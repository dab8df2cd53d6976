'use strict';
// Small PNG images for the fixture server: landscape-like pictures for the
// gallery and QR-like module patterns for the address and pairing codes.

const zlib = require('zlib');

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// pixel(x, y) returns [r, g, b].
function encodePng(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      raw[o++] = r; raw[o++] = g; raw[o++] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 6 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const PALETTES = [
  { top: [255, 183, 122], bottom: [214, 92, 86], sun: [255, 236, 190], hill: [92, 52, 70], far: [160, 86, 96] },
  { top: [130, 196, 240], bottom: [214, 236, 250], sun: [255, 250, 225], hill: [64, 128, 84], far: [120, 170, 130] },
  { top: [46, 58, 110], bottom: [120, 96, 160], sun: [240, 236, 220], hill: [28, 30, 60], far: [70, 64, 110] },
  { top: [250, 222, 200], bottom: [246, 190, 196], sun: [255, 255, 255], hill: [196, 120, 140], far: [230, 170, 180] },
  { top: [180, 220, 210], bottom: [240, 240, 220], sun: [255, 210, 120], hill: [70, 110, 100], far: [130, 170, 150] },
  { top: [90, 140, 200], bottom: [250, 200, 150], sun: [255, 240, 200], hill: [40, 60, 90], far: [90, 110, 140] },
];

function mix(a, b, t) {
  return [0, 1, 2].map((i) => Math.round(a[i] + (b[i] - a[i]) * t));
}

function makePhoto(width, height, seed) {
  const p = PALETTES[seed % PALETTES.length];
  const sunX = width * (0.25 + ((seed * 37) % 50) / 100);
  const sunY = height * 0.38;
  const sunR = height * 0.13;
  const phase = seed * 1.7;
  return encodePng(width, height, (x, y) => {
    const far = height * (0.58 + 0.06 * Math.sin(x / width * 5 + phase));
    const near = height * (0.72 + 0.08 * Math.sin(x / width * 3.2 + phase * 0.6));
    if (y > near) return mix(p.hill, [0, 0, 0], Math.min(0.3, (y - near) / height));
    if (y > far) return p.far;
    const dx = x - sunX;
    const dy = y - sunY;
    const d = Math.sqrt(dx * dx + dy * dy);
    const sky = mix(p.top, p.bottom, y / far);
    if (d < sunR) return p.sun;
    if (d < sunR * 2.2) return mix(p.sun, sky, (d - sunR) / (sunR * 1.2));
    return sky;
  });
}

function hash(text) {
  let h = 2166136261;
  for (const ch of Buffer.from(String(text))) h = Math.imul(h ^ ch, 16777619) >>> 0;
  return h;
}

// A 29-module pattern with the three finder squares, rendered at 256 px.
function makeQr(text) {
  const n = 29;
  const quiet = 2;
  const cells = [];
  let state = hash(text) || 1;
  const rnd = () => { state ^= state << 13; state >>>= 0; state ^= state >>> 17; state ^= state << 5; state >>>= 0; return state / 4294967296; };
  for (let y = 0; y < n; y++) { cells.push([]); for (let x = 0; x < n; x++) cells[y].push(rnd() < 0.48); }
  const finder = (ox, oy) => {
    for (let y = -1; y < 8; y++) for (let x = -1; x < 8; x++) {
      const cx = ox + x; const cy = oy + y;
      if (cx < 0 || cy < 0 || cx >= n || cy >= n) continue;
      const ring = Math.max(Math.abs(x - 3), Math.abs(y - 3));
      cells[cy][cx] = ring !== 2 && ring !== 4;
    }
  };
  finder(0, 0); finder(n - 7, 0); finder(0, n - 7);
  for (let i = 8; i < n - 8; i++) { cells[6][i] = i % 2 === 0; cells[i][6] = i % 2 === 0; }
  const size = 256;
  const scale = size / (n + quiet * 2);
  return encodePng(size, size, (x, y) => {
    const mx = Math.floor(x / scale) - quiet;
    const my = Math.floor(y / scale) - quiet;
    const dark = mx >= 0 && my >= 0 && mx < n && my < n && cells[my][mx];
    return dark ? [24, 20, 18] : [255, 255, 255];
  });
}

module.exports = { encodePng, makePhoto, makeQr };
