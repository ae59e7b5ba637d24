// Reads a LAS file with the independent @loaders.gl/las reader and prints what it found as JSON:
// {"count": N, "header": {...the reader's view of the header...},
//  "positions": [[x, y, z], ...], "intensities": [...]} (every point), or {"error": "..."}.
// Usage: node read_with_loaders_las.mjs <node_modules folder> <file.las>
import { readFileSync } from "fs";
import path from "path";
import { pathToFileURL } from "url";

const [modulesDir, file] = process.argv.slice(2);
const load = (name) => import(pathToFileURL(path.join(modulesDir, name, "dist/index.js")).href);
try {
  const { LASLoader } = await load("@loaders.gl/las");
  const { parse } = await load("@loaders.gl/core");
  const bytes = readFileSync(file);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const mesh = await parse(buffer, LASLoader, { las: { fp64: true }, worker: false });
  const pos = mesh.attributes.POSITION ? mesh.attributes.POSITION.value : [];
  const inten = mesh.attributes.intensity ? mesh.attributes.intensity.value : [];
  const positions = [];
  for (let i = 0; i + 2 < pos.length; i += 3) positions.push([pos[i], pos[i + 1], pos[i + 2]]);
  const h = mesh.loaderData || {};
  const header = {};
  for (const k of Object.keys(h)) if (typeof h[k] !== "object" || Array.isArray(h[k])) header[k] = h[k];
  for (const k of ["scale", "offset", "maxs", "mins"]) if (h[k]) header[k] = Array.from(h[k]);
  console.log(JSON.stringify({ count: mesh.header.vertexCount, header, positions, intensities: Array.from(inten) }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }));
}
