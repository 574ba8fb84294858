// Decodes every NAME.hs in a folder into NAME.out with the independent peer.
// usage: node decode.js DIR WINDOW_BITS LOOKAHEAD_BITS
"use strict";
const fs = require("fs");
const path = require("path");
const { HeatshrinkDecoder } = require("heatshrink-ts");

const [dir, windowBits, lookaheadBits] = process.argv.slice(2);
if (!dir || !windowBits || !lookaheadBits) {
    console.error("usage: node decode.js DIR WINDOW_BITS LOOKAHEAD_BITS");
    process.exit(2);
}
let count = 0;
for (const name of fs.readdirSync(dir).filter((n) => n.endsWith(".hs")).sort()) {
    const input = new Uint8Array(fs.readFileSync(path.join(dir, name)));
    const decoder = new HeatshrinkDecoder(Number(windowBits), Number(lookaheadBits), 64);
    // Odd-sized pieces: the stream must survive any split.
    for (let at = 0; at < input.length; at += 37) decoder.process(input.subarray(at, at + 37));
    const output = Buffer.from(decoder.getOutput());
    fs.writeFileSync(path.join(dir, name.replace(/\.hs$/, ".out")), output);
    count++;
}
console.log(`decoded ${count} streams`);
