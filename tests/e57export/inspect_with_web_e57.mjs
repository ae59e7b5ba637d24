// Reads an E57 file with the independent web-e57 reader (which checks every page checksum and
// parses the XML and the point records itself) and prints what it found as one JSON line:
// {"scans": [points per scan], "first": [first point of each scan], "xyz": [first XYZ lines],
//  "xml": "<the XML section>"} or {"error": "..."}.
// Usage: node inspect_with_web_e57.mjs <web-e57 package folder> <file.e57>
import { readFileSync } from "fs";
import path from "path";
import { pathToFileURL } from "url";

const [moduleDir, file] = process.argv.slice(2);
const glue = await import(pathToFileURL(path.join(moduleDir, "e57_bg.js")).href);
const wasmBytes = readFileSync(path.join(moduleDir, "e57_bg.wasm"));
const { instance } = await WebAssembly.instantiate(wasmBytes, { "./e57_bg.js": glue });
glue.__wbg_set_wasm(instance.exports);
try {
  const data = new Uint8Array(readFileSync(file));
  const clouds = JSON.parse(glue.convertE57(data, "JSON"));
  const xyz = glue.convertE57(data, "XYZ").split("\n").filter((l) => l.trim().length > 0);
  const xml = glue.convertE57(data, "XML");
  console.log(JSON.stringify({
    scans: clouds.map((c) => c.length),
    first: clouds.map((c) => (c.length ? [c[0].x, c[0].y, c[0].z] : null)),
    xyz: xyz.slice(0, 3),
    xml,
  }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e) }));
}
