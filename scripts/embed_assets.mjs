#!/usr/bin/env node
// Compiles a built front end into a C++ source: every file Brotli-compressed, a perfect-hash
// table over their URL paths, and the SHA-256 texts of the scripts. The lookup side lives in
// src/shell/embedded_assets.cpp; the two hash functions below must stay identical to it.
//
// usage: embed_assets.mjs <dist-dir> <output.cpp> [<depfile>]
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const [distDir, outFile, depFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: embed_assets.mjs <dist-dir> <output.cpp> [<depfile>]');
  process.exit(2);
}

const MASK64 = (1n << 64n) - 1n;
const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;
const SECOND_HASH_SALT = 0x9e3779b97f4a7c15n;

function fmix64(k) {
  k ^= k >> 33n;
  k = (k * 0xff51afd7ed558ccdn) & MASK64;
  k ^= k >> 33n;
  k = (k * 0xc4ceb9fe1a85ec53n) & MASK64;
  k ^= k >> 33n;
  return k;
}

function pathHash(bytes, key) {
  let h = (key ^ FNV_OFFSET) & MASK64;
  for (const b of bytes) {
    h ^= BigInt(b);
    h = (h * FNV_PRIME) & MASK64;
  }
  return fmix64(h);
}

// The three 32-bit values a key contributes: its bucket selector and the two index terms.
function hashParts(bytes, key) {
  const h = pathHash(bytes, key);
  const h2 = fmix64(h ^ SECOND_HASH_SALT);
  return { g: Number(h >> 32n), f1: Number(h & 0xffffffffn), f2: Number(h2 & 0xffffffffn) };
}

function slotOf(parts, d1, d2, n) {
  // 32-bit wrapping arithmetic, as uint32_t does in C++.
  const v = (Math.imul(parts.f1, d1) + parts.f2 + d2) >>> 0;
  return v % n;
}

// Hash and displace: buckets of about five keys, the fullest placed first, each given the first
// displacement pair that puts all its keys into free, distinct slots.
function buildPerfectHash(keys) {
  const n = keys.length;
  const bucketCount = Math.max(1, Math.ceil(n / 5));
  for (let attempt = 0n; attempt < 1000n; attempt++) {
    const key = fmix64(0x243f6a8885a308d3n + attempt);
    const parts = keys.map((k) => hashParts(k, key));
    const buckets = Array.from({ length: bucketCount }, (_, i) => ({ index: i, members: [] }));
    parts.forEach((p, i) => buckets[p.g % bucketCount].members.push(i));
    buckets.sort((a, b) => b.members.length - a.members.length || a.index - b.index);
    const slots = new Array(n).fill(-1);
    const displacements = new Array(bucketCount).fill(null).map(() => [0, 0]);
    let failed = false;
    for (const bucket of buckets) {
      if (bucket.members.length === 0) continue;
      let placed = false;
      for (let d1 = 0; d1 < n && !placed; d1++) {
        for (let d2 = 0; d2 < n && !placed; d2++) {
          const chosen = bucket.members.map((m) => slotOf(parts[m], d1, d2, n));
          if (new Set(chosen).size !== chosen.length) continue;
          if (chosen.some((s) => slots[s] !== -1)) continue;
          chosen.forEach((s, j) => (slots[s] = bucket.members[j]));
          displacements[bucket.index] = [d1, d2];
          placed = true;
        }
      }
      if (!placed) {
        failed = true;
        break;
      }
    }
    if (!failed) return { key, displacements, slots };
  }
  throw new Error('no perfect hash found for the front-end files');
}

function listFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) out.push(full);
    }
  };
  walk(dir);
  return out.sort();
}

// A C++ string literal that holds arbitrary bytes; octal escapes are always three digits, so a
// following digit is never taken into them.
function cppBytes(buf) {
  const lines = [];
  let line = '';
  for (const b of buf) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += '\\' + b.toString(8).padStart(3, '0');
    if (line.length >= 96) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`"${line}"`);
  return lines.join('\n    ');
}

function cppText(s) {
  return cppBytes(Buffer.from(s, 'utf8'));
}

const root = path.resolve(distDir);
if (!fs.existsSync(root)) {
  console.error(`embed_assets: ${root} does not exist`);
  process.exit(1);
}
const files = listFiles(root).filter((f) => !path.basename(f).startsWith('.'));
const entries = files.map((file) => {
  const rel = '/' + path.relative(root, file).split(path.sep).join('/');
  const content = fs.readFileSync(file);
  const compressed = zlib.brotliCompressSync(content, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: content.length,
    },
  });
  return { rel, content, compressed };
});

const keys = entries.map((e) => Buffer.from(e.rel, 'utf8'));
const { key, displacements, slots } = entries.length
  ? buildPerfectHash(keys)
  : { key: 0n, displacements: [[0, 0]], slots: [] };

const scriptHashes = entries
  .filter((e) => e.rel.endsWith('.js') || e.rel.endsWith('.mjs'))
  .map((e) => `'sha256-${createHash('sha256').update(e.content).digest('base64')}'`);

let out = '';
out += '// Generated by scripts/embed_assets.mjs from the built front end; do not edit.\n';
out += '#include "shell/embedded_assets.h"\n\n';
out += 'namespace kestrova::embedded_assets {\nnamespace {\n\n';
entries.forEach((e, i) => {
  out += `constexpr char kBody${i}[] =\n    ${cppBytes(e.compressed)};\n`;
});
out += '\n';
out += `constexpr EmbeddedAsset kEntries[] = {\n`;
if (entries.length === 0) out += '    {},\n';
for (const s of slots) {
  const e = entries[s];
  out += `    {std::string_view(${cppText(e.rel)}, ${Buffer.byteLength(e.rel)}), std::string_view(kBody${s}, ${e.compressed.length}), ${e.content.length}},\n`;
}
out += '};\n\n';
out += 'constexpr AssetDisplacement kDisplacements[] = {\n';
for (const [d1, d2] of displacements) out += `    {${d1}u, ${d2}u},\n`;
out += '};\n\n';
out += 'constexpr std::string_view kScriptHashes[] = {\n';
if (scriptHashes.length === 0) out += '    std::string_view(),\n';
for (const h of scriptHashes) out += `    std::string_view(${cppText(h)}),\n`;
out += '};\n\n';
out += `constexpr EmbeddedAssetMap kMap{\n    0x${key.toString(16)}ull,\n`;
out += '    std::span<const AssetDisplacement>(kDisplacements),\n';
out += `    std::span<const EmbeddedAsset>(kEntries, ${entries.length}),\n`;
out += `    std::span<const std::string_view>(kScriptHashes, ${scriptHashes.length}),\n};\n\n`;
out += '}  // namespace\n\n';
out += 'const EmbeddedAssetMap& embedded_asset_map() { return kMap; }\n\n';
out += '}  // namespace kestrova::embedded_assets\n';

// Only replace the output when it changed: Ninja restats custom-command outputs, so an unchanged
// front end recompiles nothing.
fs.mkdirSync(path.dirname(outFile), { recursive: true });
const previous = fs.existsSync(outFile) ? fs.readFileSync(outFile, 'utf8') : null;
if (previous !== out) fs.writeFileSync(outFile, out);

if (depFile) {
  const esc = (p) => p.replace(/ /g, '\\ ');
  const deps = [root, ...files, ...listDirs(root)];
  fs.writeFileSync(depFile, `${esc(path.resolve(outFile))}: ${deps.map(esc).join(' \\\n  ')}\n`);
}

function listDirs(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) {
      const full = path.join(dir, entry.name);
      out.push(full, ...listDirs(full));
    }
  }
  return out;
}

const total = entries.reduce((a, e) => a + e.compressed.length, 0);
console.log(`embed_assets: ${entries.length} files, ${total} bytes compressed`);
