// Reads an E57 file with the independent web-e57 reader and prints what it found as JSON:
// {"count": N, "points": [[x, y, z], ...first few]} or {"error": "..."}.
// Usage: node read_with_web_e57.mjs <web-e57 package folder> <file.e57>
import { readFileSync } from "fs";
import path from "path";
import { pathToFileURL } from "url";

const [moduleDir, file] = process.argv.slice(2);
// The package is built for bundlers; load its glue and instantiate the wasm by hand.
const glue = await import(pathToFileURL(path.join(moduleDir, "e57_bg.js")).href);
const wasmBytes = readFileSync(path.join(moduleDir, "e57_bg.wasm"));
const { instance } = await WebAssembly.instantiate(wasmBytes, { "./e57_bg.js": glue });
glue.__wbg_set_wasm(instance.exports);
try {
  const text = glue.convertE57(new Uint8Array(readFileSync(file)), "XYZ");
  const lines = text.split("\n").filter((l) => l.trim().length > 0);
  const points = lines.slice(0, 5).map((l) => l.trim().split(/\s+/).slice(0, 3).map(Number));
  console.log(JSON.stringify({ count: lines.length, points }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e) }));
}
