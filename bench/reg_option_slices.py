#!/usr/bin/python3
"""The generic front end kvr::reg_option (-rig and -aff) beside kvralign on slice pairs with known maps.

usage: reg_option_slices.py BUILD [--case NAME[,NAME...]] [--keep DIR] [--kinds "-rig -aff"]
                            [--opts2d "OPTIONS"] [--reg "OPTIONS"] [--regrig "OPTIONS"]

BUILD is a Release build folder (build/release): it runs BUILD/apps/kvralign/kvralign with the
README's 2-D schedule (or --opts2d) and BUILD/examples/library/kvr_example_reg_option (the
generic front end as a program) with the slice schedule of docs/library.md (or --reg, and
--regrig for -rig alone). The pairs are made at run time from ../shared/data: the example slices
(the proton-density slice moved by 10 degrees and about 20 mm onto the T1 slice); a CT-like
slice of 2 x 3 mm pixels (an axial slice of head3d/t1.nii.gz with air at -1000 and tissue at
-100 to 410) moved rigidly; an inverted-contrast pair of 2 x 3 mm pixels (the same slice as the
target, 4000 - v as the source, rotated, scaled and sheared); the T1 slice under a pure 0.06
shear; the proton-density slice rotated, scaled and sheared onto the T1 slice; and the inverted
and sheared pairs again as plain 2-D images (files of dimension 2). Each source
is made by resampling (linear) through the known map from target world to source world. It
prints per pair the mean error (mm) over the target's foreground (above a tenth of its largest
value) of each tool with its wall time, and the ratio of each reg_option kind's error to
kvralign's; the rigid kind only on the rigid pairs. Nothing is written outside a temporary folder (or --keep DIR).

Needs python3-nibabel and python3-numpy; uses unseen_pairs.py beside it (and through it
../shared/bench/peer_compare.py). Run with /usr/bin/python3.
"""
import os, sys, shlex, subprocess, tempfile, time
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(os.path.dirname(ROOT), 'shared', 'data')

sys.path.insert(0, HERE)
import unseen_pairs as up  # noqa: E402  (affine_about, shear, rotation, sample_linear)

# The README's 2-D schedule (kvralign).
OPTS_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
           '-steps 20 -150 100 50 50 -length 0.12 8.33 2.5 1.5 0.3 -linesearch 1 -regular 1 1 1 2 2 '
           '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 3 2 32')
# The slice schedule of docs/library.md for kvr::reg_option (-rig and -aff).
REG_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
          '-steps 20 -150 100 50 50 -length 0.5 1.5 0.8 0.5 0.2 -linesearch 1 -regular 1 1 1 2 2 '
          '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 1 2 32')
affine_about, shear = up.affine_about, up.shear


def rotation2d(degrees):
    return up.rotation((0, 0, 1), degrees)


def save_slice(data, affine, path):
    img = nib.Nifti1Image(np.clip(np.round(data), -32768, 32767).astype(np.int16)[:, :, None], affine)
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=1)
    nib.save(img, path)


def read_slice(path):
    im = nib.load(path)
    return np.asanyarray(im.dataobj).astype(np.float64)[:, :, 0], im.affine


def make_source(data, affine, M, path, outside=0.0):
    """The slice whose world point M x shows what `data` shows at x, on the same grid; `outside`
    where the map leaves the slice."""
    ii, jj = np.meshgrid(np.arange(data.shape[0]), np.arange(data.shape[1]), indexing='ij')
    pts = np.stack([ii.ravel(), jj.ravel(), np.zeros(ii.size), np.ones(ii.size)])
    c = (np.linalg.inv(affine) @ np.linalg.inv(M) @ affine @ pts)[:2]
    v = up.sample_linear(data, c, outside)
    save_slice(v.reshape(ii.shape), affine, path)


def centre_of(data, affine):
    return (affine @ np.r_[(np.array(data.shape) - 1) / 2.0, 0.0, 1.0])[:3]


def brain2d_truth():
    """World map of the example pair (target t1_border20 -> source pd_r10x13y17), 1 mm pixels at
    the origin: p -> R (p - c) + c + s."""
    return affine_about((110, 128, 0), rotation2d(10.0), (13.094, 15.922, 0))


def voxel_error(target_path, M_true, M_found):
    t = nib.load(target_path)
    v = np.asanyarray(t.dataobj).astype(float)
    v = v[:, :, 0] if v.ndim == 3 else v
    idx = np.argwhere(v > v.min() + 0.1 * (v.max() - v.min())).astype(float)
    w = t.affine @ np.c_[idx, np.zeros(len(idx)), np.ones(len(idx))].T
    return np.sqrt(((M_true @ w - M_found @ w)[:3] ** 2).sum(0)).mean()


def read_kvr_matrix(path):
    """The 4x4 target-world -> source-world matrix after '#matrix#' in an affine text file."""
    lines = open(path).read().splitlines()
    lines = lines[[i for i, l in enumerate(lines) if '#matrix#' in l][-1] + 1:]
    rows = [[float(x) for x in l.split('#')[0].split()] for l in lines if l.split('#')[0].strip()]
    M = np.eye(4)
    M[:3, :] = np.array(rows[:3])[:, :4]
    return M


def pairs(work):
    """(name, target, source, true map, rigid) for each pair, written into `work`."""
    t1 = os.path.join(DATA, 'brain2d', 't1_border20.nii.gz')
    pd = os.path.join(DATA, 'brain2d', 'pd_border20.nii.gz')
    out = [('example slices', t1, os.path.join(DATA, 'brain2d', 'pd_r10x13y17.nii.gz'), brain2d_truth(), True)]
    # An axial slice of the head, 2 x 3 mm pixels (voxel axes 0 and 2 of head3d), placed at z = 0.
    head = nib.load(os.path.join(DATA, 'head3d', 't1.nii.gz'))
    v = np.asanyarray(head.dataobj).astype(np.float64)[:, 64, :]
    A = np.diag([2.0, 3.0, 3.0, 1.0])
    ct = np.where(v < 12, -1000.0, -100.0 + 2.0 * v)
    ct_path = os.path.join(work, 'ct_target.nii.gz')
    save_slice(ct, A, ct_path)
    c = centre_of(v, A)
    M = affine_about(c, rotation2d(12.0), (9.0, -7.0, 0))
    make_source(ct, A, M, os.path.join(work, 'ct_source.nii.gz'), outside=-1000.0)
    out.append(('CT slice 2x3 mm', ct_path, os.path.join(work, 'ct_source.nii.gz'), M, True))
    # The same head slice in T1 values against 4000 - v, rotated, scaled and sheared.
    mr_path = os.path.join(work, 'mr_target.nii.gz')
    save_slice(v, A, mr_path)
    M = affine_about(c, rotation2d(-9.0) @ np.diag([1.08, 0.93, 1.0]) @ shear(0.05), (-6.0, 8.0, 0))
    make_source(4000.0 - v, A, M, os.path.join(work, 'inv_source.nii.gz'), outside=4000.0)
    out.append(('inverted 2x3 mm', mr_path, os.path.join(work, 'inv_source.nii.gz'), M, False))
    # A pure shear of the T1 slice; the PD slice rotated, scaled and sheared onto the T1 slice.
    t, At = read_slice(t1)
    p, _ = read_slice(pd)
    c = centre_of(t, At)
    M = affine_about(c, shear(0.06), (0, 0, 0))
    make_source(t, At, M, os.path.join(work, 'shear_source.nii.gz'))
    out.append(('shear 0.06', t1, os.path.join(work, 'shear_source.nii.gz'), M, False))
    M = affine_about(c, rotation2d(-12.0) @ np.diag([1.1, 0.9, 1.0]) @ shear(-0.06), (-15.0, 10.0, 0))
    make_source(p, At, M, os.path.join(work, 'pd_affine_source.nii.gz'))
    out.append(('PD affine', t1, os.path.join(work, 'pd_affine_source.nii.gz'), M, False))
    # Two pairs again as plain 2-D images (dimension 2, no third axis).
    for name, k in (('inverted, 2-D', 2), ('shear, 2-D', 3)):
        _, target, source, M, rigid = out[k]
        flat = [os.path.join(work, 'flat%d_%s' % (k, os.path.basename(f))) for f in (target, source)]
        for f, g in zip((target, source), flat):
            im = nib.load(f)
            img = nib.Nifti1Image(np.asanyarray(im.dataobj)[:, :, 0], im.affine)
            img.set_qform(im.affine, code=1)
            img.set_sform(im.affine, code=1)
            nib.save(img, g)
        out.append((name, flat[0], flat[1], M, rigid))
    return out


def run(cmd):
    """(status, output, wall seconds) of cmd."""
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout, time.perf_counter() - t0


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    build = os.path.abspath(args[0])
    kvralign = os.path.join(build, 'apps', 'kvralign', 'kvralign')
    regopt = os.path.join(build, 'examples', 'library', 'kvr_example_reg_option')
    only, keep, kinds, opts, reg = None, None, ['-rig', '-aff'], OPTS_2D, {'-aff': REG_2D, '-rig': REG_2D}
    i = 1
    while i < len(args):
        a = args[i]
        if a == '--case': only = args[i + 1]; i += 1
        elif a == '--keep': keep = args[i + 1]; i += 1
        elif a == '--kinds': kinds = args[i + 1].split(); i += 1
        elif a == '--opts2d': opts = args[i + 1]; i += 1
        elif a == '--reg': reg = {'-aff': args[i + 1], '-rig': args[i + 1]}; i += 1
        elif a == '--regrig': reg['-rig'] = args[i + 1]; i += 1
        i += 1
    print('kvralign: %s' % opts)
    for k in kinds:
        print('reg_option %s: %s' % (k, reg[k]))
    print('%-18s %9s %6s %s' % ('pair', 'kvralign', 'time', ' '.join('%9s %6s %6s' % (k, 'ratio', 'time')
                                                                    for k in kinds)))
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        for n, (name, target, source, M, rigid) in enumerate(pairs(work)):
            if only and not any(o in name for o in only.split(',')):
                continue
            out = os.path.join(work, 'r%d_kvralign' % n)
            status, text, seconds = run([kvralign, '-target', target, '-source', source, '-o', out, '-notsaveimage'] +
                               shlex.split(opts))
            ke = voxel_error(target, M, read_kvr_matrix(out + '.AFF')) if status == 0 else float('nan')
            row = '%-18s %9.3f %5.1fs' % (name, ke, seconds)
            for k in kinds:
                if k == '-rig' and not rigid:
                    row += ' %9s %6s %6s' % ('-', '', '')
                    continue
                out = os.path.join(work, 'r%d_%s' % (n, k[1:]))
                status, text, seconds = run([regopt, k, '-target', target, '-source', source, '-o', out, '-notsaveimage'] +
                                   shlex.split(reg[k]))
                if status != 0:
                    row += ' %9s %6s %5.1fs' % ('status%d' % status, '', seconds)
                    continue
                e = voxel_error(target, M, read_kvr_matrix(out + '.AFF'))
                row += ' %9.3f %6.2f %5.1fs' % (e, e / ke, seconds)
            print(row, flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
