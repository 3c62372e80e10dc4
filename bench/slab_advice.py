#!/usr/bin/python3
"""Slabs of a few slices beside the example head, and the advice kvralign gives for them, followed.

usage: slab_advice.py KVRALIGN [KVRALIGN ...] [--jobs N] [--keep DIR] [--quick] [--round]

Each slab is cut (linear interpolation) from examples/head3d/t1_moved.nii.gz on a grid of 100 x 100
voxels of 2 mm in its plane and 3, 4, 8 or 12 slices of 1, 2 or 3 mm, its normal along z turned 0,
30 or 60 degrees about (1, 0.3, 0), centred 20 mm below, through and 20 mm above the head's centre
carried into the moved head's world by the known map (examples/head3d/t1_moved.truth.txt); it is
placed by its header there. The head (examples/head3d/t1.nii.gz) is the target, the slab the source,
under the README's 3-D line from the start the headers give (the known map: about 25 mm and 6
degrees away). A run refused with a "give -sub ..." clause is run again with those -sub values in
place of the line's. Then a single slice (200 x 200 of 1 mm, through the head's centre, turned 0 to
60 degrees about x) as the target beside a slab of three 1 mm slices, under the README's 2-D and 3-D
lines. Errors are the mean distance (mm) between where the known and the found map send the target
voxels above a tenth of the range that the known map takes inside the slab (of the slice: all its
voxels), and its part along the slab's normal.

The counts in docs/kvralign.md (the thin-source refusal) are this script's rows. Under values that
sampled the slab's plane as the line does, slabs of 6 mm or less were chaotic: a voxel value rounded
instead of truncated (--round: the slabs written so, in a --keep folder of their own) moved some of
their runs from 0.1 mm to 5-9 mm off and others back, at about the same rate; the values given now
(that plane sampled twice as finely) land them either way.
"""
import argparse, os, re, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import unseen_pairs as up  # noqa: E402  (OPTS_2D, OPTS_3D, rotation, sample_linear)

EX = os.path.join(HERE, '..', 'examples', 'head3d')
T1 = nib.load(os.path.join(EX, 't1.nii.gz'))
MV = nib.load(os.path.join(EX, 't1_moved.nii.gz'))
TRUTH = np.loadtxt(os.path.join(EX, 't1_moved.truth.txt'))
HEAD_CENTRE = (T1.affine @ np.r_[(np.array(T1.shape) - 1) / 2.0, 1])[:3]


ROUND = False


def save(data, A, path):
    # truncated, as the counts in the docs were made (--round: rounded)
    img = nib.Nifti1Image((np.rint(data) if ROUND else data).astype(np.int16), A)
    img.set_qform(A, 1)
    img.set_sform(A, 1)
    nib.save(img, path)


def resample(src, A_out, shape):
    idx = np.indices(shape).reshape(3, -1).astype(float)
    ijk = np.linalg.solve(src.affine, A_out @ np.r_[idx, np.ones((1, idx.shape[1]))])[:3]
    return up.sample_linear(np.asanyarray(src.dataobj).astype(float), ijk).reshape(shape)


def grid(R, spacing, shape, centre):
    A = np.eye(4)
    A[:3, :3] = R @ np.diag(spacing)
    A[:3, 3] = centre - A[:3, :3] @ ((np.array(shape) - 1) / 2.0)
    return A


def read_matrix(prefix):
    path = prefix + '.AFF'
    if not os.path.exists(path):
        return None
    m = re.search(r'#matrix#\s*((?:\S+\s+){16})', open(path).read())
    return np.array([float(x) for x in m.group(1).split()]).reshape(4, 4) if m else None


_fg = []


def error(M, slab, target_is_slice=False):
    """(mean mm, mean mm along the slab's normal) of M against the known map."""
    if target_is_slice:
        idx = np.indices(slab.shape).reshape(3, -1).astype(float)
        w = slab.affine @ np.r_[idx, np.ones((1, idx.shape[1]))]
        normal_of = None
    else:
        if not _fg:
            d = np.asanyarray(T1.dataobj).astype(float)
            idx = np.argwhere(d > d.min() + 0.1 * (d.max() - d.min())).astype(float)
            _fg.append(T1.affine @ np.c_[idx, np.ones(len(idx))].T)
        w = _fg[0]
        ijk = np.linalg.solve(slab.affine, TRUTH @ w)[:3]
        n = np.array(slab.shape, float)[:, None]
        w = w[:, np.all((ijk > -0.5) & (ijk < n - 0.5), axis=0)]
        normal_of = slab
    d = (TRUTH @ w - M @ w)[:3]
    img = normal_of if normal_of is not None else slab
    L = img.affine[:3, :3]
    k = int(np.argmin(np.linalg.norm(L, axis=0) * np.array(img.shape)))
    nrm = L[:, k] / np.linalg.norm(L[:, k])
    return float(np.sqrt((d ** 2).sum(0)).mean()), float(np.abs(nrm @ d).mean())


def run(kvr, target, source, opts, out):
    cmd = [kvr, '-target', target, '-source', source, '-o', out, '-notsaveimage', '-v', '0'] + opts.split()
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.returncode, [l for l in p.stderr.splitlines() if l.startswith(('error', 'warning'))]


def advice_of(lines):
    for l in lines:
        m = re.search(r'give (-sub .*?) \(', l)
        if m and l.startswith('error'):
            return m.group(1)
    return None


def one(kvr, work, target, source, opts, tag, slab, is_slice):
    rc, lines = run(kvr, target, source, opts, os.path.join(work, tag))
    row = {'rc': rc, 'lines': lines}
    M = read_matrix(os.path.join(work, tag)) if rc == 0 else None
    if M is not None:
        row['err'] = error(M, slab, is_slice)
    adv = advice_of(lines)
    if adv:
        given = re.sub(r'-sub.*?-steps', adv + ' -steps', opts)
        rc2, lines2 = run(kvr, target, source, given, os.path.join(work, tag + '_adv'))
        row.update(adv_rc=rc2, adv_lines=lines2)
        M = read_matrix(os.path.join(work, tag + '_adv')) if rc2 == 0 else None
        if M is not None:
            row['adv_err'] = error(M, slab, is_slice)
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('builds', nargs='+')
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--keep')
    ap.add_argument('--quick', action='store_true', help='3 and 12 slices, 0 and 30 degrees only')
    ap.add_argument('--round', action='store_true', help='voxel values rounded, not truncated')
    a = ap.parse_args()
    global ROUND
    ROUND = a.round
    work = a.keep or tempfile.mkdtemp(prefix='slab_advice_')
    os.makedirs(work, exist_ok=True)
    counts = (3, 12) if a.quick else (3, 4, 8, 12)
    angles = (0, 30) if a.quick else (0, 30, 60)
    cases = []
    for n in counts:
        for mm in (1.0, 2.0, 3.0):
            for ang in angles:
                for dz in (-20.0, 0.0, 20.0):
                    R = up.rotation((1.0, 0.3, 0.0), ang) if ang else np.eye(3)
                    centre = (TRUTH @ np.r_[HEAD_CENTRE + np.array([0, 0, dz]), 1])[:3]
                    A = grid(R, (2.0, 2.0, mm), (100, 100, n), centre)
                    name = 'slab_n%d_%gmm_a%d_z%+d' % (n, mm, ang, dz)
                    path = os.path.join(work, name + '.nii.gz')
                    if not os.path.exists(path):
                        save(resample(MV, A, (100, 100, n)), A, path)
                    cases.append((name, os.path.join(EX, 't1.nii.gz'), path, up.OPTS_3D, False))
    slab3 = os.path.join(work, 'slab3_1mm.nii.gz')
    if not os.path.exists(slab3):
        A = grid(np.eye(3), (1.0, 1.0, 1.0), (200, 200, 3), (TRUTH @ np.r_[HEAD_CENTRE, 1])[:3])
        save(resample(MV, A, (200, 200, 3)), A, slab3)
    for ang in (0, 2, 5, 10, 20, 30, 44, 60):
        A = grid(up.rotation((1.0, 0.0, 0.0), ang) if ang else np.eye(3), (1.0, 1.0, 1.0), (200, 200, 1),
                 HEAD_CENTRE)
        path = os.path.join(work, 'slice_a%d.nii.gz' % ang)
        if not os.path.exists(path):
            save(resample(T1, A, (200, 200, 1)), A, path)
        for line, opts in (('2d', up.OPTS_2D), ('3d', up.OPTS_3D)):
            cases.append(('slice_a%d_%s' % (ang, line), path, slab3, opts, True))
    for b, kvr in enumerate(a.builds):
        def job(c):
            name, target, source, opts, is_slice = c
            slab = nib.load(target if is_slice else source)
            return name, one(kvr, work, target, source, opts, '%s_b%d' % (name, b), slab, is_slice)
        with ThreadPoolExecutor(a.jobs) as ex:
            rows = list(ex.map(job, cases))
        print('== %s' % kvr)
        ran = off = refused = adv_off = failed = warned = 0
        for name, r in rows:
            e, ae = r.get('err'), r.get('adv_err')
            said = [l for l in r['lines'] + r.get('adv_lines', []) if 'samples for' not in l]
            warned += any('along its normal from where the start' in l for l in said)
            if r['rc'] == 0:
                ran += 1
                off += e[0] > 1.0
            elif 'adv_rc' in r:
                refused += 1
                adv_off += ae is None or ae[0] > 1.0
            else:
                failed += 1
            print('%-28s status %d %-13s advice %-16s %s' % (
                name, r['rc'], '%.2f/%.2f' % e if e else '-',
                ('%d %.2f/%.2f' % ((r['adv_rc'],) + ae)) if ae else str(r.get('adv_rc', '-')),
                ' | '.join(l[:90] for l in said)))
        print('ran %d (off by more than 1 mm: %d), refused with -sub advice %d (followed, off or failed: %d), '
              'refused or failed otherwise %d, slab-moved warnings %d' % (ran, off, refused, adv_off, failed, warned))


if __name__ == '__main__':
    main()
