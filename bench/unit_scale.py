#!/usr/bin/python3
"""Does a registration depend on the unit its images are written in? The example slice pair with
every header scaled by k (pixels of k mm) and the schedule's lengths in mm scaled alike should end
on the same pixels whatever k.

usage: unit_scale.py BUILD [--k LIST] [--front kvralign,aff] [--opts "OPTIONS"] [--reg "OPTIONS"]
                     [--mask] [--fixed OPTIONS] [--keep DIR]

BUILD is a Release build folder: it runs BUILD/apps/kvralign/kvralign (the README's 2-D line) and
BUILD/examples/library/kvr_example_reg_option -aff (the slice schedule of docs/library.md). For
each k it writes the example slices (../shared/data/brain2d: the T1 slice as the target, the
proton-density slice moved by its known map as the source, and with --mask the head mask as -maskt)
with their headers multiplied by k, scales the schedule's lengths in mm by k (positive -sub
values, the first -length in kvralign, positive -smootht/-smoothr, -masktdi), and prints, per front end and
k, the status, the mean distance in target pixels of the result to the known map over the head,
and the largest and mean distance in pixels between the result and that of k = 1 (or of the first
k when 1 is not run), with the first warning or error line. Run with /usr/bin/python3.
"""
import os, sys, shlex, subprocess, tempfile
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'shared', 'data', 'brain2d')

OPTS_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
           '-steps 20 -150 100 50 50 -length 0.12 8.33 2.5 1.5 0.3 -linesearch 1 -regular 1 1 1 2 2 '
           '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 3 2 32')
REG_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
          '-steps 20 -150 100 50 50 -length 0.5 1.5 0.8 0.5 0.2 -linesearch 1 -regular 1 1 1 2 2 '
          '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 1 2 32')
KS = [1e-3, 2e-3, 4e-3, 0.005, 0.01, 0.1, 1, 10, 100, 1000]
# Options whose values are lengths in mm, per front end (reg_option's -length is no length).
MM = {'kvralign': {'-sub', '-length', '-smootht', '-smoothr', '-masktdi', '-maskrdi'},
      'aff': {'-sub', '-smootht', '-smoothr', '-masktdi', '-maskrdi'}}


def scaled_options(opts, k, mm):
    out, current, n = [], None, 0
    for w in shlex.split(opts):
        if w.startswith('-') and not _number(w):
            current = w
            n = 0
            out.append(w)
            continue
        v = float(w)
        n += 1
        # Only the first -length is a length; the later levels' are multiples of the step it sets.
        if current == '-length' and n > 1:
            out.append(w)
            continue
        out.append(repr(v * k) if current in mm and v > 0 else w)
    return out


def _number(w):
    try:
        float(w)
        return True
    except ValueError:
        return False


def write_scaled(name, k, path):
    return scaled_nifti(os.path.join(DATA, name), k, path)


def scaled_nifti(path_in, k, path_out):
    """The NIfTI file path_in with its affine times k (qform and sform, code 1) as path_out; the affine."""
    img = nib.load(path_in)
    A = np.diag([k, k, k, 1.0]) @ img.affine
    out = nib.Nifti1Image(np.asanyarray(img.dataobj), A, img.header)
    out.set_qform(A, code=1)
    out.set_sform(A, code=1)
    nib.save(out, path_out)
    return A


def read_matrix(path):
    lines = open(path).read().splitlines()
    start = [i for i, l in enumerate(lines) if '#matrix#' in l][-1] + 1
    return np.array([[float(v) for v in l.split()] for l in lines[start:start + 4]])


def head_pixels():
    m = np.asanyarray(nib.load(os.path.join(DATA, 'mask_border20.nii.gz')).dataobj)[:, :, 0] > 0
    i, j = np.nonzero(m)
    return np.stack([i, j, np.zeros(i.size), np.ones(i.size)]).astype(float)


def known_source_pixels(p):
    a = np.radians(10.0)
    R = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    return R @ (p[:2] - np.array([[110.0], [128.0]])) + np.array([[110 + 13.094], [128 + 15.922]])


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    build = os.path.abspath(args[0])
    ks, fronts, opts, reg, mask, keep = KS, ['kvralign', 'aff'], OPTS_2D, REG_2D, False, None
    i = 1
    while i < len(args):
        a = args[i]
        if a == '--k': ks = [float(v) for v in args[i + 1].split(',')]; i += 1
        elif a == '--front': fronts = args[i + 1].split(','); i += 1
        elif a == '--opts': opts = args[i + 1]; i += 1
        elif a == '--reg': reg = args[i + 1]; i += 1
        elif a == '--mask': mask = True
        elif a == '--keep': keep = args[i + 1]; i += 1
        elif a == '--fixed':
            for f in MM:
                MM[f] = MM[f] - set(args[i + 1].split(','))
            i += 1
        i += 1
    prog = {'kvralign': [os.path.join(build, 'apps', 'kvralign', 'kvralign')],
            'aff': [os.path.join(build, 'examples', 'library', 'kvr_example_reg_option'), '-aff']}
    line = {'kvralign': opts, 'aff': reg}
    if mask:
        line = {f: l + ' -masktdi 5' for f, l in line.items()}
    p = head_pixels()
    truth = known_source_pixels(p)
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        for front in fronts:
            first = None
            print('%s: %s' % (front, line[front]))
            print('%10s %6s %10s %10s %10s  %s' % ('k', 'status', 'px known', 'max apart', 'mean apart', 'first message'))
            for k in ks:
                t = os.path.join(work, 't_%g.nii.gz' % k)
                s = os.path.join(work, 's_%g.nii.gz' % k)
                At = write_scaled('t1_border20.nii.gz', k, t)
                As = write_scaled('pd_r10x13y17.nii.gz', k, s)
                cmd = prog[front] + ['-target', t, '-source', s, '-o', os.path.join(work, 'r_%s_%g' % (front, k)),
                                     '-notsaveimage']
                if mask:
                    m = os.path.join(work, 'm_%g.nii.gz' % k)
                    write_scaled('mask_border20.nii.gz', k, m)
                    cmd += ['-maskt', m]
                cmd += scaled_options(line[front], k, MM[front])
                r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                msg = next((l for l in r.stderr.splitlines() if l.startswith(('error', 'warning'))), '')
                if r.returncode != 0:
                    print('%10g %6d %10s %10s %10s  %s' % (k, r.returncode, '-', '-', '-', msg[:110]))
                    continue
                M = read_matrix(os.path.join(work, 'r_%s_%g.AFF' % (front, k)))
                q = (np.linalg.inv(As) @ M @ At @ p)[:2]
                known = np.mean(np.linalg.norm(q - truth, axis=0))
                if first is None or k == 1:
                    first = q
                apart = np.linalg.norm(q - first, axis=0)
                print('%10g %6d %10.4f %10.4f %10.4f  %s' % (k, r.returncode, known, np.max(apart), np.mean(apart),
                                                          msg[:110]), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
