#!/usr/bin/python3
"""Schedules whose levels mostly sample too few points: the README's lines as given on images of
other voxel sizes, and the refusal's advice run as printed.

usage: under_sampled_levels.py BUILD [--old BUILD] [--k LIST] [--k3 LIST] [--keep DIR]

Cases, each with the README's own line as given (no scaling):
- 2d: the example slices (../shared/data/brain2d, the T1 slice the target, the proton-density
  slice moved by its known map the source) with both headers times k: sections of k mm pixels;
  kvralign's README 2-D line without a mask and with the head mask dilated by 5 mm, and the
  generic front end's slice schedule of docs/library.md (kvr_example_reg_option -aff).
- 3d: the example head pair with both headers times k (voxels of 2k x 2k x 3k mm) under the
  README's 3-D line (made for 2 mm voxels).
- vox: the 2-D line with -sub in pixels, its first three levels every 24th pixel, where scaling
  cannot help: the advice is a sampling in pixels (and the first -length scaled).
- cc: the 2-D line with -cc in place of -MI on the proton-density slices (pd_border20 the
  target: one modality), whose levels are counted against the affine map's parameters.
- box: the 2-D line scaled for the pixels (its -sub and first -length times k) with a target
  mask of 40 x 40 pixels about the head's centre, judged as on the 1 mm pixels it suits; and the
  line as given with a mask of 20 x 20 pixels, whose first level's grid misses it.
For each run: the status, the error against the known map (2-D: mean over the head in target
pixels; 3-D: mean over the head in the head's own mm, i.e. divided by k), the first error or
warning; when refused, the values the line gives are put in place of the schedule's (-sub
levels, the first -length, -masktdi, -MI) and run as printed, with the same figures and whether
a level was still warned of too few samples. --old runs the same lines on another build (its
rows printed beside). Run with /usr/bin/python3.
"""
import os, re, shlex, subprocess, sys, tempfile
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(os.path.dirname(ROOT), 'shared', 'data')
sys.path.insert(0, HERE)
import unit_scale as us  # noqa: E402  (OPTS_2D, REG_2D, scaled_nifti, read_matrix, head_pixels)
import unseen_pairs as up  # noqa: E402  (OPTS_3D)

OPTS_2D = us.OPTS_2D
REG_2D = us.REG_2D
OPTS_3D = up.OPTS_3D
VOX_2D = ('-pre 3 -Reg 5 -sub -24 -24 -1 -sub -24 -24 -1 -sub -24 -24 -1 -sub -1.2 -1.2 -1 -sub -0.75 -0.75 -1 '
          '-steps 20 -150 100 50 50 -length 0.12 8.33 2.5 1.5 0.3 -linesearch 1 -regular 1 1 1 2 2 '
          '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 3 2 32')
K2 = [0.01, 0.017, 0.03, 0.05, 0.08, 0.1, 0.13, 0.14, 0.2, 0.3, 0.5, 1, 2, 3]
K3 = [0.005, 0.05, 0.1, 0.25, 0.5, 1, 1.5]


def advised(err):
    """The options a refusal gives: every -sub a b c, -length a, -masktdi a, -maskrdi a, -MI a b c after
    'fewer than'."""
    at = err.find('fewer than')
    if at < 0:
        at = err.find('; give')
    if at < 0:
        at = err.find(' suits ')
    if at < 0:
        return []
    words = [w.strip(':),(') for w in err[at:].split()]
    out, i = [], 0
    while i < len(words):
        n = {'-sub': 3, '-MI': 3, '-length': 1, '-masktdi': 1, '-maskrdi': 1}.get(words[i], 0)
        vals = words[i + 1:i + 1 + n]
        if n and len(vals) == n and all(re.fullmatch(r'-?[0-9.eE+-]+', v) for v in vals):
            out.append([words[i]] + vals)
            i += n
        i += 1
    return out


def with_advice(opts, adv):
    names = {a[0] for a in adv}
    out, i = [], 0
    while i < len(opts):
        w = opts[i]
        skip = 3 if w in ('-sub', '-MI') else 1 if w in ('-masktdi', '-maskrdi') else 0
        if skip and w in names:
            i += skip + 1
            continue
        out.append(w)
        if w == '-length' and '-length' in names:
            out.append([a for a in adv if a[0] == '-length'][0][1])
            i += 2
            continue
        i += 1
    for a in adv:
        if a[0] != '-length':
            out += a
    return out


class Case:
    def __init__(self, name, prog, target, source, At, As, opts, error):
        self.name, self.prog, self.target, self.source = name, prog, target, source
        self.At, self.As, self.opts, self.error = At, As, opts, error


def run(build, case, opts, out):
    prog = {'kvralign': [os.path.join(build, 'apps', 'kvralign', 'kvralign'), '-v', '0'],
            'aff': [os.path.join(build, 'examples', 'library', 'kvr_example_reg_option'), '-aff']}[case.prog]
    cmd = prog + ['-target', case.target, '-source', case.source, '-o', out, '-notsaveimage'] + opts
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    off = None
    if r.returncode == 0 and os.path.exists(out + '.AFF'):
        off = case.error(us.read_matrix(out + '.AFF'))
        os.remove(out + '.AFF')
    msg = next((l for l in r.stderr.splitlines() if l.startswith('error')),
               next((l for l in r.stderr.splitlines() if l.startswith('warning')), ''))
    short = len(re.findall(r'level \d+ has \d+ samples', r.stderr))
    return r.returncode, off, msg, short, r.stderr


def cases(work, k2, k3):
    head = us.head_pixels()
    truth2 = us.known_source_pixels(head)
    out = []
    brain = os.path.join(DATA, 'brain2d')
    for k in k2:
        t, s, m = (os.path.join(work, '%s_%g.nii.gz' % (n, k)) for n in ('t', 's', 'm'))
        At = us.scaled_nifti(os.path.join(brain, 't1_border20.nii.gz'), k, t)
        As = us.scaled_nifti(os.path.join(brain, 'pd_r10x13y17.nii.gz'), k, s)
        us.scaled_nifti(os.path.join(brain, 'mask_border20.nii.gz'), k, m)

        def err2(M, At=At, As=As):
            q = (np.linalg.inv(As) @ M @ At @ head)[:2]
            return float(np.mean(np.linalg.norm(q - truth2, axis=0)))
        out.append(Case('2d k=%g' % k, 'kvralign', t, s, At, As, shlex.split(OPTS_2D), err2))
        out.append(Case('2d mask k=%g' % k, 'kvralign', t, s, At, As,
                        shlex.split(OPTS_2D) + ['-maskt', m, '-masktdi', '5'], err2))
        out.append(Case('2d reg_option k=%g' % k, 'aff', t, s, At, As, shlex.split(REG_2D), err2))
        if k in (0.01, 0.08, 1):
            out.append(Case('2d vox k=%g' % k, 'kvralign', t, s, At, As, shlex.split(VOX_2D), err2))
        tp = os.path.join(work, 'tp_%g.nii.gz' % k)
        us.scaled_nifti(os.path.join(brain, 'pd_border20.nii.gz'), k, tp)
        out.append(Case('2d cc k=%g' % k, 'kvralign', tp, s, At, As, shlex.split(OPTS_2D.replace('-MI 3 2 32', '-cc')),
                        err2))
        boxes = {}
        for side in (20, 40):
            boxes[side] = os.path.join(work, 'box%d_%g.nii.gz' % (side, k))
            img = nib.load(m)
            a = np.zeros(img.shape, np.int16)
            a[110 - side // 2:110 + side // 2, 130 - side // 2:130 + side // 2] = 1
            nib.save(nib.Nifti1Image(a, img.affine, img.header), boxes[side])
        out.append(Case('2d scaled box40 k=%g' % k, 'kvralign', t, s, At, As,
                        us.scaled_options(OPTS_2D, k, us.MM['kvralign']) + ['-maskt', boxes[40]], err2))
        out.append(Case('2d box20 k=%g' % k, 'kvralign', t, s, At, As, shlex.split(OPTS_2D) + ['-maskt', boxes[20]],
                        err2))
    hd = os.path.join(DATA, 'head3d')
    T = np.loadtxt(os.path.join(hd, 't1_moved.truth.txt'))
    img = nib.load(os.path.join(hd, 't1.nii.gz'))
    a = np.asanyarray(img.dataobj)
    idx = np.array(np.nonzero(a > 30)).astype(float)
    vox = np.vstack([idx, np.ones(idx.shape[1])])
    for k in k3:
        t, s = (os.path.join(work, '%s3_%g.nii.gz' % (n, k)) for n in ('t', 's'))
        At = us.scaled_nifti(os.path.join(hd, 't1.nii.gz'), k, t)
        As = us.scaled_nifti(os.path.join(hd, 't1_moved.nii.gz'), k, s)
        S = np.diag([k, k, k, 1.0])
        Tk = S @ T @ np.linalg.inv(S)

        def err3(M, At=At, Tk=Tk, k=k):
            p = At @ vox
            return float(np.mean(np.linalg.norm((M @ p - Tk @ p)[:3], axis=0)) / k)
        out.append(Case('3d k=%g' % k, 'kvralign', t, s, At, As, shlex.split(OPTS_3D), err3))
    return out


def fmt(v):
    return '-' if v is None else '%.3f' % v


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    build, old, k2, k3, keep = os.path.abspath(args[0]), None, K2, K3, None
    i = 1
    while i < len(args):
        if args[i] == '--old': old = os.path.abspath(args[i + 1]); i += 1
        elif args[i] == '--k': k2 = [float(v) for v in args[i + 1].split(',') if v]; i += 1
        elif args[i] == '--k3': k3 = [float(v) for v in args[i + 1].split(',') if v]; i += 1
        elif args[i] == '--keep': keep = args[i + 1]; i += 1
        i += 1
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        print('%-22s %-14s %-22s %-30s  %s' % ('case', 'old st / off', 'new st / off (short)',
                                             'advice as printed: st / off (short)', 'first line'))
        for c in cases(work, k2, k3):
            o = ''
            if old:
                st, off, _, sh, _ = run(old, c, c.opts, os.path.join(work, 'old'))
                o = '%d / %s (%d)' % (st, fmt(off), sh)
            st, off, msg, sh, err = run(build, c, c.opts, os.path.join(work, 'new'))
            adv = ''
            if st != 0:
                a = advised(err)
                if a:
                    st2, off2, msg2, sh2, _ = run(build, c, with_advice(c.opts, a), os.path.join(work, 'adv'))
                    adv = '%d / %s (%d)' % (st2, fmt(off2), sh2) + ('' if st2 == 0 else ' ' + msg2[:60])
            print('%-22s %-14s %-22s %-30s  %s' % (c.name, o, '%d / %s (%d)' % (st, fmt(off), sh), adv, msg[:90]),
                  flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
