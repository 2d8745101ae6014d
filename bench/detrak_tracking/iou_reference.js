// Runs the IoU tracker node-moving-things-tracker 0.9.1 (install_reference.sh)
// on a detections file ("frame,-1,x,y,w,h" lines, x/y top-left) with the
// matcher given, as the package's `matchingAlgorithm` parameter names them:
// "kdTree" (its default: each track in turn takes its nearest free detection
// in a k-d tree, greedy) or "munkres" (one Hungarian assignment over all
// tracks and detections, package munkres-js). It writes the live tracks
// (zombies, i.e. tracks kept on their predicted position while unmatched,
// left out) in the same format with their exact positions, and prints the
// mean update time per frame in milliseconds: the median of `passes` timed
// passes over the whole scene, after one untimed pass that warms the JIT up.
// The tracker is reset between passes; the tracks written are the last
// pass's.
//
//   node iou_reference.js DETECTIONS OUT kdTree|munkres [passes]
'use strict';
const fs = require('fs');
const path = require('path');
// The tracker module itself: the package's main file also reads its own
// command-line options from process.argv.
const Tracker = require(path.join(__dirname, 'node_modules', 'node-moving-things-tracker', 'tracker.js'));

const [detPath, outPath, matcher = 'kdTree', passesArg = '5'] = process.argv.slice(2);
if (matcher !== 'kdTree' && matcher !== 'munkres') throw new Error(`unknown matcher ${matcher}`);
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
    // false: positions as the tracker holds them, not cut to integers
    const items = Tracker.getJSONOfTrackedItems(false);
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
