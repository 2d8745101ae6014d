# The detector's steps in python3-opencv on the benchmark's kind of frame;
# prints the median thread CPU milliseconds per 640 x 512 frame over the given
# rounds, after one untimed pass.
import sys
import time

import cv2
import numpy as np


def detect(raw, min_peak=1.0, offset=-256.0):
    t = raw.astype(np.float32) * 0.01 + offset
    mean = cv2.boxFilter(t, cv2.CV_32F, (30, 30), borderType=cv2.BORDER_REFLECT_101)
    mean_sq = cv2.boxFilter(t * t, cv2.CV_32F, (30, 30), borderType=cv2.BORDER_REFLECT_101)
    dev = np.sqrt(np.abs(mean_sq - mean * mean))
    excess = np.maximum(t - mean, 0)
    z = excess / (dev + 1e-7)
    e8 = cv2.normalize(excess, None, 0, 127, cv2.NORM_MINMAX, cv2.CV_8U)
    z8 = cv2.normalize(z, None, 0, 127, cv2.NORM_MINMAX, cv2.CV_8U)
    score = cv2.add(e8, z8)
    # The value at index N * 97 // 100 of the sorted scores, from their histogram.
    cum = np.cumsum(np.bincount(score.reshape(-1), minlength=256))
    thr = np.searchsorted(cum, score.size * 97 // 100, side="right")
    mask = np.where(score > thr, 255, 0).astype(np.uint8)
    contours, _ = cv2.findContours(mask, cv2.RETR_TREE, cv2.CHAIN_APPROX_SIMPLE)
    h_img, w_img = t.shape
    out = []
    for c in contours:
        x, y, w, h = cv2.boundingRect(c)
        area = abs(cv2.contourArea(c))
        if not (2 < area < 700) or max(w, h) / min(w, h) >= 4:
            continue
        box = t[y:y + h, x:x + w]
        x0, y0 = max(x - w, 0), max(y - h, 0)
        x1, y1 = min(x + 2 * w, w_img), min(y + 2 * h, h_img)
        sur = t[y0:y1, x0:x1]
        ring = sur.copy()
        ring[y - y0:y - y0 + h, x - x0:x - x0 + w] = 0
        if np.count_nonzero(ring < 0) > 0.7 * ring.size:
            continue
        max_in = box.max()
        if max_in - (9 * sur.mean() - box.mean()) / 8 <= 1.0:
            continue
        if np.count_nonzero(excess[y:y + h, x:x + w] > 1) < 3 and np.count_nonzero(z[y:y + h, x:x + w] > 1) < 3:
            continue
        if max_in - ring.max() <= min_peak:
            continue
        wx0, wy0 = max(x + w // 2 - 50, 0), max(y + h // 2 - 50, 0)
        wx1, wy1 = min(x + w // 2 + 50, w_img), min(y + h // 2 + 50, h_img)
        near = t[wy0:wy1, wx0:wx1].copy()
        near[y - wy0:y - wy0 + h, x - wx0:x - wx0 + w] = 0
        if np.count_nonzero(np.abs(near - max_in) <= 0.1) <= 49:
            out.append((x, y, w, h))
    return out


def frames():
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:512, 0:640]
    out = []
    for f in range(20):
        m = (30000 + xx + yy // 2 + rng.normal(0, 8, (512, 640)).astype(int)).astype(np.uint16)
        for s in range(6):
            y = 60 + (s * 77 + f * 5) % 380
            m[y:y + 3, 40 + s * 95:40 + s * 95 + 3 + s % 3] = 31000
        out.append(m)
    return out


def main():
    cv2.setNumThreads(1)
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    fs = frames()
    for m in fs:
        detect(m)
    times = []
    for _ in range(rounds):
        t0 = time.thread_time()
        for m in fs:
            detect(m)
        times.append((time.thread_time() - t0) * 1000 / len(fs))
    times.sort()
    print("%.3f" % times[len(times) // 2])


if __name__ == "__main__":
    main()
