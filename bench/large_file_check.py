#!/usr/bin/python3
"""Large inputs, end to end: makes a tiled OX3 file above 4 GiB from a real
photograph, runs the optimizer's main jobs on it and checks every output.

Run by hand (never by ctest), from the source tree, after a release build:

    bench/large_file_check.py [--build build] [--workdir /tmp/ox3-large]
                              [--photo FILE.jpg] [--tiles-across 12] [--tiles-down 18]
                              [--keep-input]

The picture is a grid of tiles the size of the photograph; each tile is the
photograph mirrored and shifted (with wrap-around) by amounts that depend on
its place, so that no two tiles are alike. The rows of the picture are made
here and piped into ox3encode, which encodes tile after tile, so neither the
picture nor its PNM ever lies on disk.

Jobs: a target single-pass and two-pass, no target, a crop of tiles whose
packets lie beyond 2^32, removal of two levels, a region of interest under a
target. Each output is checked: the size within its target, the structure
read back (a crop of it decoded by ox3decode), and for the lossless jobs the
pixels of a few regions equal to the generating function here, exactly.
Time and peak memory of every job are printed beside those of cp of the input.
Needs ImageMagick (convert) and numpy; the work directory needs about twice
the input's size free.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

FOUR_GIB = 1 << 32
WORKDIR = ["/tmp"]


# ---- the picture -----------------------------------------------------------


class Mosaic:
    """The generating function: the picture's samples for any region."""

    def __init__(self, photo, across, down):
        self.photo = photo
        self.tile_h, self.tile_w = photo.shape[:2]
        self.across = across
        self.down = down
        self.width = self.tile_w * across
        self.height = self.tile_h * down

    def tile(self, tx, ty):
        t = self.photo
        if (tx + ty) % 2 == 1:
            t = t[:, ::-1]
        if (tx // 2 + ty) % 2 == 1:
            t = t[::-1]
        dx = (tx * 1237 + ty * 571) % self.tile_w
        dy = (tx * 389 + ty * 911) % self.tile_h
        return np.roll(t, (dy, dx), axis=(0, 1))

    def tile_row(self, ty):
        return np.concatenate([self.tile(tx, ty) for tx in range(self.across)], axis=1)

    def region(self, x0, y0, w, h):
        out = np.empty((h, w, 3), dtype=np.uint8)
        for ty in range(y0 // self.tile_h, (y0 + h - 1) // self.tile_h + 1):
            for tx in range(x0 // self.tile_w, (x0 + w - 1) // self.tile_w + 1):
                t = self.tile(tx, ty)
                gx0 = max(x0, tx * self.tile_w)
                gx1 = min(x0 + w, (tx + 1) * self.tile_w)
                gy0 = max(y0, ty * self.tile_h)
                gy1 = min(y0 + h, (ty + 1) * self.tile_h)
                out[gy0 - y0:gy1 - y0, gx0 - x0:gx1 - x0] = t[
                    gy0 - ty * self.tile_h:gy1 - ty * self.tile_h,
                    gx0 - tx * self.tile_w:gx1 - tx * self.tile_w]
        return out


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise SystemExit(f"{path}: not an 8-bit PPM")
    return np.frombuffer(data, dtype=np.uint8, count=w * h * 3, offset=pos).reshape(h, w, 3)


# ---- running and measuring -------------------------------------------------


def run(argv, stdin_rows=None):
    """Runs a command under /usr/bin/time; answers (seconds, peak resident KiB,
    exit code, stderr). With stdin_rows, an iterator of byte strings is piped
    into it."""
    measure = os.path.join(WORKDIR[0], "time.txt")
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", measure] + argv,
                            stdin=subprocess.PIPE if stdin_rows else None,
                            stderr=subprocess.PIPE)
    if stdin_rows is not None:
        try:
            for chunk in stdin_rows:
                proc.stdin.write(chunk)
        except BrokenPipeError:
            pass
        proc.stdin.close()
    err = proc.stderr.read().decode(errors="replace")
    code = proc.wait()
    seconds = time.monotonic() - start
    with open(measure) as f:
        lines = [line for line in f.read().split("\n") if line.strip().isdigit()]
    os.remove(measure)
    return seconds, int(lines[-1]) if lines else 0, code, err


class Report:
    def __init__(self):
        self.rows = []
        self.failures = []
        self.baseline = None

    def job(self, name, seconds, peak_kib, size, notes):
        self.rows.append((name, seconds, peak_kib, size, notes))
        ratio = seconds / self.baseline if self.baseline else float("nan")
        print(f"{name:<28} {seconds:8.1f} s {ratio:6.2f}x cp {peak_kib / 1024:8.1f} MiB "
              f"{size:>14,} B  {notes}", flush=True)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print(f"    FAILED: {what}", flush=True)
        return ok


def wait_until_still(path, quiet_seconds=20.0):
    """The size of a file once it has not grown for a while: ox3encode writes
    while it encodes (a tile at a time at worst) and stops while it waits
    for the next row of tiles, so the size then is where that row's items
    begin."""
    size = os.path.getsize(path) if os.path.exists(path) else 0
    still_since = time.monotonic()
    while time.monotonic() - still_since < quiet_seconds:
        time.sleep(0.2)
        now = os.path.getsize(path) if os.path.exists(path) else 0
        if now != size:
            size = now
            still_since = time.monotonic()
    return size


# ---- checks ----------------------------------------------------------------


def decode(tools, path, out_ppm, report, what):
    seconds, peak, code, err = run([os.path.join(tools, "ox3decode"), path, out_ppm])
    if not report.check(code == 0, f"{what}: ox3decode failed: {err.strip()}"):
        return None
    return read_ppm(out_ppm)


def probe(args, path, crop, report, what):
    """A crop of `path` (ULx ULy LRx LRy, inclusive) through the tool, decoded."""
    probe_file = os.path.join(args.workdir, "probe.ox3")
    probe_ppm = os.path.join(args.workdir, "probe.ppm")
    seconds, peak, code, err = run([args.tool, "-i", path, "-o", probe_file, "-quiet",
                                    "-crop"] + [str(v) for v in crop])
    if not report.check(code == 0, f"{what}: crop {crop} failed: {err.strip()}"):
        return None
    pixels = decode(args.tools, probe_file, probe_ppm, report, what)
    for f in (probe_file, probe_ppm):
        if os.path.exists(f):
            os.remove(f)
    return pixels


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


# Regions (x0, y0, w, h) checked in every output, as fractions of the
# picture and in pixels near tile corners: one inside the first tile, one
# across four tiles in the middle, one at the far corner (the end of the file).
def sample_regions(m):
    tw, th = m.tile_w, m.tile_h
    return [
        (37, 29, 300, 200),
        ((m.across // 2) * tw - 150, (m.down // 2) * th - 100, 300, 200),
        (m.width - 257, m.height - 131, 257, 131),
    ]


def check_lossless(args, m, path, report, what):
    for (x0, y0, w, h) in sample_regions(m):
        got = probe(args, path, (x0, y0, x0 + w - 1, y0 + h - 1), report, what)
        if got is None:
            continue
        want = m.region(x0, y0, w, h)
        report.check(got.shape == want.shape and np.array_equal(got, want),
                     f"{what}: region {x0},{y0} {w}x{h} differs from the generating function")


def check_lossy(args, m, path, report, what, floor_db):
    worst = float("inf")
    for (x0, y0, w, h) in sample_regions(m):
        got = probe(args, path, (x0, y0, x0 + w - 1, y0 + h - 1), report, what)
        if got is None:
            continue
        want = m.region(x0, y0, w, h)
        if not report.check(got.shape == want.shape, f"{what}: region {x0},{y0} has shape "
                            f"{got.shape}, not {want.shape}"):
            continue
        worst = min(worst, psnr(got, want))
    report.check(worst >= floor_db, f"{what}: worst region PSNR {worst:.1f} dB below {floor_db}")
    return worst


# ---- main ------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--workdir", default="/tmp/ox3-large")
    parser.add_argument("--photo",
                        default="/usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg")
    parser.add_argument("--tiles-across", type=int, default=12)
    parser.add_argument("--tiles-down", type=int, default=18)
    parser.add_argument("--min-size", type=int, default=FOUR_GIB + 1,
                        help="smallest input size accepted (lower only for a trial run)")
    parser.add_argument("--keep-input", action="store_true",
                        help="keep the big input file afterwards (and reuse one left before)")
    args = parser.parse_args()
    args.tool = os.path.join(args.build, "tool", "ovrinoptimize")
    args.tools = os.path.join(args.build, "tools")
    for program in (args.tool, os.path.join(args.tools, "ox3encode"),
                    os.path.join(args.tools, "ox3decode")):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing: build first")
    os.makedirs(args.workdir, exist_ok=True)
    WORKDIR[0] = args.workdir

    photo_ppm = os.path.join(args.workdir, "photo.ppm")
    subprocess.run(["convert", args.photo, "-depth", "8", photo_ppm], check=True)
    m = Mosaic(read_ppm(photo_ppm), args.tiles_across, args.tiles_down)
    print(f"picture {m.width} x {m.height} RGB from {args.photo}, "
          f"{m.across} x {m.down} tiles of {m.tile_w} x {m.tile_h}", flush=True)

    report = Report()
    big = os.path.join(args.workdir, "large.ox3")
    reuse = args.keep_input and os.path.exists(big)
    if not reuse:
        header = f"P6\n{m.width} {m.height}\n255\n".encode()

        last_row_at = [0]

        def rows():
            yield header
            for ty in range(m.down):
                if ty == m.down - 1:
                    last_row_at[0] = wait_until_still(big)
                yield m.tile_row(ty).tobytes()

        seconds, peak, code, err = run(
            [os.path.join(args.tools, "ox3encode"), "--tiles", f"{m.tile_w}x{m.tile_h}",
             "/dev/stdin", big], rows())
        if code != 0:
            raise SystemExit(f"ox3encode failed: {err.strip()}")
        print(f"{'encode (ox3encode)':<28} {seconds:8.1f} s {'':>11} {peak / 1024:8.1f} MiB "
              f"{os.path.getsize(big):>14,} B  last tile row from byte {last_row_at[0]:,}",
              flush=True)
        report.check(last_row_at[0] > FOUR_GIB, "the last tile row begins below 2^32")
    size = os.path.getsize(big)
    if not report.check(size >= args.min_size, f"input of {size} bytes is below {args.min_size}"):
        raise SystemExit(1)

    copy = os.path.join(args.workdir, "copy.ox3")
    seconds, peak, code, err = run(["cp", big, copy])
    os.remove(copy)
    report.baseline = seconds
    report.job("cp", seconds, peak, size, "baseline")

    tw, th = m.tile_w, m.tile_h
    # The last row of tiles lies at the end of the file, beyond 2^32: a crop
    # across three of its tiles, its corners off the grid.
    crop = ((m.across - 2) * tw - 301, (m.down - 1) * th + 203,
            (m.across - 1) * tw + 299, m.height - 98)
    # A region of one tile's size in the middle, across four tiles.
    region = (m.width // 2 - tw // 2, m.height // 2 - th // 2, tw, th)
    target = size // 10
    jobs = [
        ("target -cr 10", ["-cr", "10"], target, "lossy"),
        ("target -cr 10 -twopass", ["-cr", "10", "-twopass"], target, "lossy"),
        ("no target", [], None, "lossless"),
        ("crop beyond 2^32", ["-crop"] + [str(v) for v in crop], None, "crop"),
        ("level removal -nlr 2", ["-nlr", "2"], None, "levels"),
        ("region -r, -cr 20", ["-cr", "20", "-rweight", "10", "-r"] + [str(v) for v in region],
         size // 20,
         "region"),
    ]
    out = os.path.join(args.workdir, "out.ox3")
    for name, options, limit, kind in jobs:
        seconds, peak, code, err = run([args.tool, "-i", big, "-o", out, "-quiet"] + options)
        if not report.check(code == 0, f"{name}: exit {code}: {err.strip()}"):
            continue
        out_size = os.path.getsize(out)
        notes = []
        if limit is not None:
            report.check(out_size <= limit, f"{name}: {out_size} bytes above the target {limit}")
            notes.append(f"target {limit:,}")
        if kind == "lossless":
            report.check(out_size <= size * 101 // 100, f"{name}: output grew to {out_size}")
            check_lossless(args, m, out, report, name)
            notes.append("regions exact")
        elif kind == "lossy":
            db = check_lossy(args, m, out, report, name, 20.0)
            notes.append(f"worst region {db:.1f} dB")
        elif kind == "crop":
            pixels = decode(args.tools, out, os.path.join(args.workdir, "crop.ppm"), report, name)
            if pixels is not None:
                want = m.region(crop[0], crop[1], crop[2] - crop[0] + 1, crop[3] - crop[1] + 1)
                report.check(np.array_equal(pixels, want),
                             f"{name}: crop differs from the generating function")
                notes.append("crop exact")
            os.remove(os.path.join(args.workdir, "crop.ppm"))
        elif kind == "levels":
            # A crop of the reduced picture: the right size and readable.
            w4, h4 = (m.width + 3) // 4, (m.height + 3) // 4
            got = probe(args, out, (w4 - 200, h4 - 100, w4 - 1, h4 - 1), report, name)
            if got is not None:
                report.check(got.shape == (100, 200, 3), f"{name}: probe shape {got.shape}")
                want = m.region(4 * (w4 - 200), 4 * (h4 - 100), 800, 400)
                smooth = want.reshape(100, 4, 200, 4, 3).mean(axis=(1, 3))
                db = psnr(got, smooth)
                report.check(db >= 20.0, f"{name}: {db:.1f} dB against a 4x4 mean")
                notes.append(f"{db:.1f} dB vs 4x4 mean")
        elif kind == "region":
            x, y, w, h = region
            inside = probe(args, out, (x + 500, y + 500, x + 899, y + 799), report, name)
            outside = probe(args, out, (37, 29, 436, 328), report, name)
            if inside is not None and outside is not None:
                a = psnr(inside, m.region(x + 500, y + 500, 400, 300))
                b = psnr(outside, m.region(37, 29, 400, 300))
                report.check(a > b, f"{name}: region {a:.1f} dB not above outside {b:.1f} dB")
                notes.append(f"region {a:.1f} dB, outside {b:.1f} dB")
        report.job(name, seconds, peak, out_size, ", ".join(notes))
        os.remove(out)

    if not args.keep_input:
        os.remove(big)
    os.remove(photo_ppm)
    if report.failures:
        print(f"{len(report.failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
