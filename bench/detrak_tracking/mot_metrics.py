#!/usr/bin/env python3
"""MOTA and IDF1 of a tracker output against ground truth.

Files: one line per box, "frame,id,x,y,w,h" (x, y top-left). A box matches a
ground-truth box when their IoU is at least 0.5.

MOTA (CLEAR MOT): per frame, correspondences of the previous frame are kept
while they still match; the remaining boxes are paired by Hungarian matching
(scipy's linear_sum_assignment) on 1 - IoU. MOTA = 1 - (FN + FP + IDSW) / GT.
IDF1: one global pairing of ground-truth and tracker identities that
maximises the frames they match in (Hungarian matching);
IDF1 = 2 IDTP / (GT boxes + tracker boxes).

  mot_metrics.py --selftest
  mot_metrics.py GT_FILE TRACKS_FILE     prints "MOTA IDF1"
"""
import sys
from collections import defaultdict

import numpy as np
from scipy.optimize import linear_sum_assignment


def load(path):
    frames = defaultdict(list)
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            fr, i, x, y, w, h = line.split(",")[:6]
            frames[int(fr)].append((int(float(i)), float(x), float(y), float(w), float(h)))
    return frames


def iou_matrix(a, b):
    if not a or not b:
        return np.zeros((len(a), len(b)))
    A = np.array([r[1:] for r in a])
    B = np.array([r[1:] for r in b])
    ax0, ay0, ax1, ay1 = A[:, 0], A[:, 1], A[:, 0] + A[:, 2], A[:, 1] + A[:, 3]
    bx0, by0, bx1, by1 = B[:, 0], B[:, 1], B[:, 0] + B[:, 2], B[:, 1] + B[:, 3]
    iw = np.clip(np.minimum(ax1[:, None], bx1[None]) - np.maximum(ax0[:, None], bx0[None]), 0, None)
    ih = np.clip(np.minimum(ay1[:, None], by1[None]) - np.maximum(ay0[:, None], by0[None]), 0, None)
    inter = iw * ih
    union = (A[:, 2] * A[:, 3])[:, None] + (B[:, 2] * B[:, 3])[None] - inter
    return np.where(union > 0, inter / np.maximum(union, 1e-9), 0.0)


def metrics(gt, hyp, thresh=0.5):
    frames = sorted(set(gt) | set(hyp))
    n_gt = sum(len(gt[f]) for f in frames)
    n_hyp = sum(len(hyp[f]) for f in frames)
    fn = fp = idsw = 0
    last = {}  # gt id -> hyp id of its last match
    pair_counts = defaultdict(int)
    for f in frames:
        g, h = gt.get(f, []), hyp.get(f, [])
        iou = iou_matrix(g, h)
        matched = {}
        # keep correspondences that still hold
        for gi, gr in enumerate(g):
            if gr[0] in last:
                for hi, hr in enumerate(h):
                    if hr[0] == last[gr[0]] and iou[gi, hi] >= thresh and hi not in matched.values():
                        matched[gi] = hi
        rest_g = [i for i in range(len(g)) if i not in matched]
        rest_h = [i for i in range(len(h)) if i not in matched.values()]
        if rest_g and rest_h:
            cost = 1.0 - iou[np.ix_(rest_g, rest_h)]
            cost[cost > 1.0 - thresh] = 1e6
            rows, cols = linear_sum_assignment(cost)
            for r, c in zip(rows, cols):
                if cost[r, c] < 1e6:
                    matched[rest_g[r]] = rest_h[c]
        for gi, hi in matched.items():
            gid, hid = g[gi][0], h[hi][0]
            if gid in last and last[gid] != hid:
                idsw += 1
            last[gid] = hid
        fn += len(g) - len(matched)
        fp += len(h) - len(matched)
        # identity pairs for IDF1: every box pair above the threshold
        for gi in range(len(g)):
            for hi in range(len(h)):
                if iou[gi, hi] >= thresh:
                    pair_counts[(g[gi][0], h[hi][0])] += 1
    mota = 1.0 - (fn + fp + idsw) / n_gt if n_gt else 0.0
    gids = sorted({k[0] for k in pair_counts})
    hids = sorted({k[1] for k in pair_counts})
    idtp = 0
    if gids and hids:
        m = np.zeros((len(gids), len(hids)))
        gi_of = {g: i for i, g in enumerate(gids)}
        hi_of = {h: i for i, h in enumerate(hids)}
        for (g, h), c in pair_counts.items():
            m[gi_of[g], hi_of[h]] = c
        rows, cols = linear_sum_assignment(-m)
        idtp = int(m[rows, cols].sum())
    idf1 = 2.0 * idtp / (n_gt + n_hyp) if (n_gt + n_hyp) else 0.0
    return mota, idf1, dict(fn=fn, fp=fp, idsw=idsw, gt=n_gt, idtp=idtp)


def selftest():
    # Two objects over three frames. The tracker swaps object 2's id in frame
    # 2 (h2 -> h3), misses it in frame 3 and adds one false box there.
    # FN 1, FP 1, IDSW 1 over 6 boxes: MOTA 0.5. Identity pairs: g1-h1 3
    # frames, g2-h2 1, g2-h3 1: IDTP 4 of 6 + 6 boxes: IDF1 2*4/12.
    gt = defaultdict(list)
    hyp = defaultdict(list)
    for f in (1, 2, 3):
        gt[f] += [(1, 0, 0, 10, 10), (2, 100, 0, 10, 10)]
    hyp[1] += [(1, 0, 0, 10, 10), (2, 100, 0, 10, 10)]
    hyp[2] += [(1, 0, 0, 10, 10), (3, 100, 0, 10, 10)]
    hyp[3] += [(1, 0, 0, 10, 10), (4, 300, 300, 10, 10)]
    mota, idf1, d = metrics(gt, hyp)
    assert (d["fn"], d["fp"], d["idsw"]) == (1, 1, 1), d
    assert abs(mota - 0.5) < 1e-9, mota
    assert abs(idf1 - 8.0 / 12.0) < 1e-9, idf1
    print("selftest ok")


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--selftest":
        selftest()
    elif len(sys.argv) == 3:
        mota, idf1, _ = metrics(load(sys.argv[1]), load(sys.argv[2]))
        print(f"{mota:.4f} {idf1:.4f}")
    else:
        print(__doc__)
        sys.exit(2)
