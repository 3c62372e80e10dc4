#!/usr/bin/python3
"""How far a misalignment does the docs' line for sections of micrometre pixels capture? The example
slices as two stains of one section (the T1 slice as the target, the proton-density slice aligned
with it as the source), the source turned by each angle about a point near the slice's centre and
moved by a few pixels, both written as sections of 0.005 mm pixels (headers times 0.005), each pair
registered with the line of docs/kvralign.md ("Sections of micrometre pixels", with the head mask).

usage: section_capture.py BUILD [--angles LIST] [--k PIXEL] [--extra "OPTIONS"] [--keep DIR]

BUILD is a Release build folder (BUILD/apps/kvralign/kvralign). For each angle and each of six
starts (moves of the source in pixels, and a header origin moved by a thousandth of a pixel, as two
copies of one file written by different tools differ), prints the status and the mean distance in
target pixels over the head between the result and the known map; a run is captured when it ends
within half a pixel. --extra adds options after the docs' line (a later occurrence of a per-level
option goes on where the line's stopped, so give whole lists as -steps ... to replace them: the
options are put in place of the line's own). Run with /usr/bin/python3.
"""
import os, re, shlex, subprocess, sys, tempfile
import numpy as np, nibabel as nib
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'brain2d')
ANGLES = [5, 10, 15, 20, 22, 25, 28, 30, 35]
# (dx, dy) pixels, origin offset in pixels (of both images, as rounding moves a header).
STARTS = [((13.094, 15.922), 0.0), ((13.094, 15.922), 1e-3), ((-10.0, 8.0), 0.0), ((6.5, -12.25), 0.0),
          ((-4.0, -9.0), 1e-3), ((0.0, 0.0), 0.0)]
CENTRE = np.array([110.0, 128.0])


def docs_line():
    text = open(os.path.join(ROOT, 'docs', 'kvralign.md')).read()
    m = re.search(r'```sh\n(kvralign -target sections/.*?)\n```', text, re.S)
    return shlex.split(m.group(1).replace('\\\n', ' '))[1:]


def turned(a, angle, move):
    """The image a with target pixel p at source pixel R (p - c) + c + move."""
    t = np.radians(angle)
    R = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
    Ri = R.T
    # source(q) = a(Ri (q - c - move) + c)
    offset = CENTRE - Ri @ (CENTRE + np.asarray(move))
    return ndimage.affine_transform(a.astype(float), Ri, offset=offset, order=3, mode='constant', cval=0.0), R


def write(a, k, origin, path):
    A = np.diag([k, k, k, 1.0])
    A[:2, 3] = origin * k
    img = nib.Nifti1Image(a[:, :, None].astype(np.int16) if a.ndim == 2 else a, A)
    img.set_qform(A, code=1)
    img.set_sform(A, code=1)
    nib.save(img, path)


def read_matrix(path):
    lines = open(path).read().splitlines()
    start = [i for i, l in enumerate(lines) if '#matrix#' in l][-1] + 1
    return np.array([[float(v) for v in l.split()] for l in lines[start:start + 4]])


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    build = os.path.abspath(args[0])
    angles, k, extra, keep = ANGLES, 0.005, [], None
    i = 1
    while i < len(args):
        if args[i] == '--angles': angles = [float(v) for v in args[i + 1].split(',')]; i += 1
        elif args[i] == '--k': k = float(args[i + 1]); i += 1
        elif args[i] == '--extra': extra = shlex.split(args[i + 1]); i += 1
        elif args[i] == '--keep': keep = args[i + 1]; i += 1
        i += 1
    line = docs_line()
    # Put --extra options in place of the line's own.
    for name in set(w for w in extra if w.startswith('-') and not re.match(r'^-[0-9.]', w)):
        while name in line:
            j = line.index(name)
            e = j + 1
            while e < len(line) and not (line[e].startswith('-') and not re.match(r'^-[0-9.]', line[e])):
                e += 1
            del line[j:e]
    line += extra
    kvralign = os.path.join(build, 'apps', 'kvralign', 'kvralign')
    t1 = np.asanyarray(nib.load(os.path.join(DATA, 't1_border20.nii.gz')).dataobj)[:, :, 0]
    pd = np.asanyarray(nib.load(os.path.join(DATA, 'pd_border20.nii.gz')).dataobj)[:, :, 0]
    mask = np.asanyarray(nib.load(os.path.join(DATA, 'mask_border20.nii.gz')).dataobj)[:, :, 0]
    mi, mj = np.nonzero(mask > 0)
    p = np.stack([mi, mj]).astype(float)
    print('line: ' + ' '.join(line))
    print('%6s %-24s %6s %10s' % ('angle', 'start (px; origin px)', 'status', 'px known'))
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        for angle in angles:
            captured = 0
            for n, (move, origin) in enumerate(STARTS):
                src, R = turned(pd, angle, move)
                tp, sp, mp = (os.path.join(work, '%s_%g_%d.nii.gz' % (w, angle, n)) for w in ('t', 's', 'm'))
                write(t1, k, origin, tp)
                write(np.clip(np.rint(src), -32768, 32767), k, origin, sp)
                write(mask, k, origin, mp)
                out = os.path.join(work, 'r_%g_%d' % (angle, n))
                cmd = [kvralign]
                for j, w in enumerate(line):
                    before = line[j - 1] if j > 0 else ''
                    cmd.append({'-target': tp, '-source': sp, '-maskt': mp, '-o': out}.get(before, w))
                cmd += ['-notsaveimage', '-v', '0']
                r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if r.returncode != 0:
                    msg = next((l for l in r.stderr.splitlines() if l.startswith('error')), '')
                    print('%6g %-24s %6d %10s  %s' % (angle, '%s; %g' % (move, origin), r.returncode, '-', msg[:90]))
                    continue
                M = read_matrix(out + '.AFF')
                A = np.diag([k, k, k, 1.0])
                A[:2, 3] = origin * k
                P = np.vstack([p, np.zeros(p.shape[1]), np.ones(p.shape[1])])
                q = (np.linalg.inv(A) @ M @ A @ P)[:2]
                truth = R @ (p - CENTRE[:, None]) + CENTRE[:, None] + np.asarray(move)[:, None]
                off = np.mean(np.linalg.norm(q - truth, axis=0))
                captured += off < 0.5
                print('%6g %-24s %6d %10.3f' % (angle, '%s; %g' % (move, origin), r.returncode, off), flush=True)
            print('%6g captured %d of %d' % (angle, captured, len(STARTS)), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
