#!/usr/bin/python3
"""Start-up of ovrinoptimize beside opj_decompress's, measured in one run.

Each pair of commands runs many times in turn (A B A B ...); every run is
timed as a whole process, from its spawn to its reaping, with its output
thrown away. The script prints the median of each command and the ratio of
the medians (A / B) for:

  ovrinoptimize -v                          beside  opj_decompress -h
  ovrinoptimize on a 16 x 16 file (-cr 2)   beside  opj_decompress -h
  ovrinoptimize on a 16 x 16 file (-cr 2)   beside  opj_decompress of a 16 x 16 file

The files are made by the build's ox3encode and by opj_compress in a scratch
directory. Run by hand:

  bench/startup_bench.py [--build BUILD_DIR] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def run_once(argv, prepare=None, exit_code=0):
    """Wall nanoseconds of one run of argv, which must exit with exit_code."""
    if prepare is not None:
        prepare()
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
    ]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != exit_code:
        sys.exit(f"failed: {' '.join(argv)} (status {status})")
    return elapsed


def compare(name, a, b, runs, warmup=3):
    """Runs a and b (argv, prepare) in turn; prints the medians and their ratio."""
    for _ in range(warmup):
        run_once(*a)
        run_once(*b)
    times_a = []
    times_b = []
    for _ in range(runs):
        times_a.append(run_once(*a))
        times_b.append(run_once(*b))
    median_a = statistics.median(times_a) / 1e6
    median_b = statistics.median(times_b) / 1e6
    print(f"{name:52s} {median_a:8.2f} ms {median_b:8.2f} ms {median_a / median_b:7.2f}x")
    return median_a / median_b


def write_pgm(path, side):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (side, side))
        f.write(bytes((x * 7 + y * 13) & 255 for y in range(side) for x in range(side)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()

    tool = os.path.abspath(os.path.join(args.build, "tool", "ovrinoptimize"))
    encoder = os.path.abspath(os.path.join(args.build, "tools", "ox3encode"))
    opj_decompress = shutil.which("opj_decompress")
    opj_compress = shutil.which("opj_compress")
    for program in (tool, encoder, opj_decompress, opj_compress):
        if program is None or not os.access(program, os.X_OK):
            sys.exit(f"missing program: {program} (build first; opj_* from libopenjp2-tools)")

    with tempfile.TemporaryDirectory(prefix="startup_bench_") as scratch:
        tiny = os.path.join(scratch, "tiny.ox3")
        out = os.path.join(scratch, "out.ox3")
        pgm = os.path.join(scratch, "tiny.pgm")
        j2k = os.path.join(scratch, "tiny.j2k")
        decoded = os.path.join(scratch, "decoded.pgm")
        run_once([encoder, "--synthetic", "16x16", tiny])
        write_pgm(pgm, 16)
        run_once([opj_compress, "-i", pgm, "-o", j2k, "-n", "3"])

        def remove_output():
            if os.path.exists(out):
                os.unlink(out)

        version = ([tool, "-v"], None)
        optimize = ([tool, "-quiet", "-i", tiny, "-o", out, "-cr", "2"], remove_output)
        # Its usage text ends with exit code 1.
        opj_start = ([opj_decompress, "-h"], None, 1)
        opj_tiny = ([opj_decompress, "-i", j2k, "-o", decoded], None)

        print(f"{'median wall time of a run, A beside B':52s} {'A':>11s} {'B':>11s} {'A/B':>8s}")
        ratios = [
            compare("ovrinoptimize -v / opj_decompress -h", version, opj_start, args.runs),
            compare("ovrinoptimize 16x16 -cr 2 / opj_decompress -h", optimize, opj_start, args.runs),
            compare("ovrinoptimize 16x16 -cr 2 / opj_decompress 16x16", optimize, opj_tiny,
                    args.runs),
        ]
        print(f"target: every ratio at most 2.00x; worst {max(ratios):.2f}x")


if __name__ == "__main__":
    main()
