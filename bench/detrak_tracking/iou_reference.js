// Runs the IoU tracker node-moving-things-tracker on a detections file
// ("frame,-1,x,y,w,h" lines, x/y top-left) with the matcher given ("kdTree",
// its greedy default, or "munkres", its Hungarian option), writes its tracks
// in the same format and prints the mean update time per frame in
// milliseconds: the median of `passes` timed passes over the whole scene,
// after one untimed pass that warms the JIT up. The tracker is reset between
// passes; the tracks written are the last pass's.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tracker } = require(path.join(__dirname, 'node_modules', 'node-moving-things-tracker'));

const [detPath, outPath, matcher = 'kdTree', passesArg = '5'] = process.argv.slice(2);
const passes = Math.max(1, Number(passesArg) || 5);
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

Tracker.setParams({ matchingAlgorithm: matcher });

// One pass over the scene from a fresh tracker; the update time in ns and the tracks.
function pass() {
  Tracker.reset();
  if (Tracker.getJSONOfTrackedItems().length !== 0) throw new Error('the tracker kept items across reset');
  const out = [];
  let total = 0n;
  for (let f = 1; f <= last; ++f) {
    // A fresh copy: the tracker may keep or change the objects it is given.
    const dets = (frames.get(f) || []).map((d) => ({ ...d }));
    const t0 = process.hrtime.bigint();
    Tracker.updateTrackedItemsWithNewFrame(dets, f);
    const items = Tracker.getJSONOfTrackedItems();
    total += process.hrtime.bigint() - t0;
    for (const it of items) {
      if (it.isZombie) continue;
      out.push(`${f},${it.id},${it.x - it.w / 2},${it.y - it.h / 2},${it.w},${it.h}`);
    }
  }
  return { ns: Number(total), out };
}

pass();  // warm-up, untimed
const times = [];
let tracks = [];
for (let i = 0; i < passes; ++i) {
  const r = pass();
  times.push(r.ns);
  tracks = r.out;
}
times.sort((a, b) => a - b);
fs.writeFileSync(outPath, tracks.join('\n') + '\n');
console.log((times[Math.floor(times.length / 2)] / 1e6 / last).toFixed(4));
