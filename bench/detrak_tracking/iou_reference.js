// Runs the IoU tracker node-moving-things-tracker on a detections file
// ("frame,-1,x,y,w,h" lines, x/y top-left), writes its tracks in the same
// format and prints the mean update time per frame in milliseconds.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tracker } = require(path.join(__dirname, 'node_modules', 'node-moving-things-tracker'));

const [detPath, outPath] = process.argv.slice(2);
const frames = new Map();
let last = 0;
for (const line of fs.readFileSync(detPath, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [f, , x, y, w, h] = line.split(',').map(Number);
  if (!frames.has(f)) frames.set(f, []);
  // the tracker takes box centres
  frames.get(f).push({ x: x + w / 2, y: y + h / 2, w, h, confidence: 90, name: 'object' });
  last = Math.max(last, f);
}
const out = [];
let total = 0n;
for (let f = 1; f <= last; ++f) {
  const t0 = process.hrtime.bigint();
  Tracker.updateTrackedItemsWithNewFrame(frames.get(f) || [], f);
  const items = Tracker.getJSONOfTrackedItems();
  total += process.hrtime.bigint() - t0;
  for (const it of items) {
    if (it.isZombie) continue;
    out.push(`${f},${it.id},${it.x - it.w / 2},${it.y - it.h / 2},${it.w},${it.h}`);
  }
}
fs.writeFileSync(outPath, out.join('\n') + '\n');
console.log((Number(total) / 1e6 / last).toFixed(4));
