#!/usr/bin/python3
"""Processor time of whole runs of both front ends, one build or two side by side.

usage: front_end_times.py NEW_BUILD [--old OLD_BUILD] [--runs N] [--cpu C] [--only REGEX]
                          [--keep DIR] [--list]

A BUILD is a Release build folder holding apps/kvralign/kvralign and
examples/library/kvr_example_reg_option (configure with -DKVR_EXAMPLES=ON for the second); a row
whose program a build lacks is left out with a note. The rows:

  reg_option head    kvr_example_reg_option on the example head pair, the line of
                     examples/library/register_head.cpp (docs/library.md's worked example):
                     -aff -Reg 2 -sub 10 10 10 -sub 6 6 6 -steps 10 8 -length 0.5 1 -linesearch 1
  reg_option slice   kvr_example_reg_option -aff on the README's 2-D pair with the slice schedule of
                     docs/library.md (the pair's -rig and -aff rows in bench/reg_option_slices.py)
  kvralign head      the README's 3-D line
  kvralign slice     the README's 2-D line

Every run has one thread (OMP_NUM_THREADS=1) and is pinned to one processor (--cpu, default 5);
with --old the two builds run in turn, NEW OLD NEW OLD ..., N times each (--runs, default 9).
The figure is the processor time of the finished process (user + system, from the operating
system's accounting of the child); each row prints the median (and the range) of each build and,
with --old, the median of the ratios NEW / OLD taken pair by pair, so that the ratio holds while
the machine's speed drifts. It also says whether the two builds wrote the same results, byte for
byte (the transformation, and the image where one is written). A ratio above 1 is NEW slower.

Exits with 1 when a run fails (its status and last line are printed), else 0: it measures, it
does not judge. Nothing is written outside a temporary folder (or --keep DIR). Run with
/usr/bin/python3 from anywhere; about 4 minutes with --old on a quiet machine.
"""
import argparse, filecmp, os, re, statistics, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEAD = os.path.join(ROOT, 'examples', 'head3d')
BRAIN = os.path.join(ROOT, 'examples', 'brain2d')

REG_OPTION = os.path.join('examples', 'library', 'kvr_example_reg_option')
KVRALIGN = os.path.join('apps', 'kvralign', 'kvralign')

# docs/library.md's slice schedule for kvr::reg_option.
REG_SLICE = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
             '-steps 20 -150 100 50 50 -length 0.5 1.5 0.8 0.5 0.2 -linesearch 1 -regular 1 1 1 2 2 '
             '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 1 2 32 ').split()
# The README's lines.
README_3D = ('-Reg 4 -sub 12 12 12 -sub 12 12 12 -sub 8 8 8 -sub 5.3 5.3 5.3 -steps 5 100 80 50 '
             '-length 0.4 2.5 0.7 0.3 -linesearch 1 -regular 1 1 2 2 -smootht -1 -smoothr -1 ').split()
README_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
             '-steps 20 -150 100 50 50 -length 0.12 8.33 2.5 1.5 0.3 -linesearch 1 -regular 1 1 1 2 2 '
             '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 3 2 32 ').split()

HEAD_PAIR = ['-target', os.path.join(HEAD, 't1.nii.gz'), '-source', os.path.join(HEAD, 't1_moved.nii.gz')]
SLICE_PAIR = ['-target', os.path.join(BRAIN, 't1_border20.nii.gz'),
              '-source', os.path.join(BRAIN, 'pd_r10x13y17.nii.gz')]

# name, program within a build, arguments before the save name, after it, the files written
# (suffixes of the save name).
ROWS = [
    ('reg_option head', REG_OPTION, ['-aff'] + HEAD_PAIR,
     ['-notsaveimage', '-Reg', '2', '-sub', '10', '10', '10', '-sub', '6', '6', '6', '-steps', '10', '8',
      '-length', '0.5', '1', '-linesearch', '1'], ['.AFF']),
    ('reg_option slice', REG_OPTION, ['-aff'] + SLICE_PAIR, ['-notsaveimage'] + REG_SLICE, ['.AFF']),
    ('kvralign head', KVRALIGN, HEAD_PAIR, README_3D, ['.AFF', '.nii.gz']),
    ('kvralign slice', KVRALIGN, SLICE_PAIR, README_2D, ['.AFF', '.nii.gz']),
]


def run_once(command, cpu):
    """Processor seconds (user + system) of one run, its status and its last line of output."""
    env = dict(os.environ, OMP_NUM_THREADS='1')
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    lines = err.decode(errors='replace').strip().splitlines()
    return usage.ru_utime + usage.ru_stime, proc.returncode, lines[-1] if lines else ''


def same_files(a, b):
    return all(os.path.exists(x) and os.path.exists(y) and filecmp.cmp(x, y, shallow=False) for x, y in zip(a, b))


def span(values):
    return '%.2f (%.2f-%.2f)' % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('new')
    ap.add_argument('--old')
    ap.add_argument('--runs', type=int, default=9)
    ap.add_argument('--cpu', type=int, default=5)
    ap.add_argument('--only', default='')
    ap.add_argument('--keep')
    ap.add_argument('--list', action='store_true')
    a = ap.parse_args()
    rows = [r for r in ROWS if re.search(a.only, r[0])]
    if a.list:
        for r in rows:
            print('%-17s %s %s' % (r[0], r[1], ' '.join(r[2] + ['-o', 'OUT'] + r[3])))
        return 0
    builds = [('new', a.new)] + ([('old', a.old)] if a.old else [])
    work = a.keep or tempfile.mkdtemp(prefix='front_end_times_')
    os.makedirs(work, exist_ok=True)
    failed = False
    print('one thread, processor %d, %d runs each; processor seconds: median (min-max)' % (a.cpu, a.runs))
    for name, program, before, after, written in rows:
        present = [(tag, os.path.join(b, program)) for tag, b in builds]
        missing = [p for _, p in present if not os.access(p, os.X_OK)]
        if missing:
            print('%-17s left out: no %s' % (name, ', '.join(missing)))
            continue
        saves = {tag: os.path.join(work, '%s_%s' % (name.replace(' ', '_'), tag)) for tag, _ in present}
        times = {tag: [] for tag, _ in present}
        ratios = []
        for _ in range(a.runs):
            pair = {}
            for tag, exe in present:
                seconds, status, last = run_once([exe] + before + ['-o', saves[tag]] + after, a.cpu)
                if status != 0:
                    print('%-17s %s failed with status %d: %s' % (name, exe, status, last))
                    failed = True
                    break
                times[tag].append(seconds)
                pair[tag] = seconds
            if len(pair) != len(present):
                break
            if 'old' in pair:
                ratios.append(pair['new'] / pair['old'])
        if not times['new'] or any(len(v) != len(times['new']) for v in times.values()):
            continue
        text = '%-17s new %s' % (name, span(times['new']))
        if ratios:
            same = same_files([saves['new'] + s for s in written], [saves['old'] + s for s in written])
            text += '   old %s   new/old %s   results %s' % (span(times['old']), span(ratios),
                                                            'the same' if same else 'DIFFER')
        print(text, flush=True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
