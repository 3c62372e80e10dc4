#!/usr/bin/python3
"""The affine-then-free-form example program beside a peer (elastix) on warped heads with known maps.

usage: affine_ffd_pairs.py PROGRAM [--threads T] [--runs N] [--keep DIR] [--no-peer] [-- program options]

PROGRAM is kvr_example_register_affine_ffd. Makes two pairs from ../shared/data/head3d/t1.nii.gz
(the source): the target is the head warped by a known map M(p) = B(A(p)), a small affine A
(rotations of a few degrees, scalings within 4 %, shifts of a few mm, about the head's centre)
followed by four smooth Gaussian displacement bumps B (sigma 22 mm, placed in the head) whose
largest displacement is 3.5 mm in one pair and 6 mm in the other; target(p) = head(M(p)) (cubic
interpolation, 0 outside), so M is the true map from target world to source world at every voxel.
Registers each pair with PROGRAM (T threads through OMP_NUM_THREADS and -threads) and with
elastix (affine then B-spline, mean squares, 20 mm final grid, 3 levels, adaptive stochastic
gradient descent, 500 iterations per level, T threads: elastix_affine_ffd_affine.txt and
elastix_affine_ffd_bspline.txt beside this script) when elastix is installed, and prints per pair
and tool: the mean and 95th percentile of the distance between the found and the true map over
the head (target intensity above 20), the range of the found map's Jacobian determinant over the
head, the wall time (the median of N runs) and the peak resident memory (/usr/bin/time -v).

Needs python3-nibabel, python3-numpy, python3-scipy and GNU time (/usr/bin/time, Debian package
`time`); run with /usr/bin/python3.
"""
import os, re, sys, shutil, statistics, subprocess, tempfile
import numpy as np, nibabel as nib
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'shared', 'data', 'head3d', 't1.nii.gz')
if not os.path.exists(HEAD):
    HEAD = '/work/shared/data/head3d/t1.nii.gz'
LPS = np.diag([-1.0, -1.0, 1.0])


def rotation(ax, ay, az):
    ax, ay, az = np.deg2rad([ax, ay, az])
    rx = np.array([[1, 0, 0], [0, np.cos(ax), -np.sin(ax)], [0, np.sin(ax), np.cos(ax)]])
    ry = np.array([[np.cos(ay), 0, np.sin(ay)], [0, 1, 0], [-np.sin(ay), 0, np.cos(ay)]])
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    return rz @ ry @ rx


# name: (rotations deg, scalings, shift mm, largest bump displacement mm, seed of the bumps)
PAIRS = {
    'bumps3.5': ((2.0, -3.0, 4.0), (1.03, 0.98, 1.02), (3.0, -4.0, 2.5), 3.5, 1),
    'bumps6': ((-3.0, 2.5, -2.0), (0.97, 1.03, 1.01), (-2.5, 3.0, -3.5), 6.0, 2),
}
SIGMA = 22.0


def world_grid(img):
    shape = img.shape[:3]
    idx = np.stack(np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing='ij'), -1)
    return idx @ img.affine[:3, :3].T + img.affine[:3, 3]


def true_map(head, pair):
    """The map M (world mm, shape (..., 3)) at every voxel of the head's grid, and its parameters."""
    rot, scale, shift, peak, seed = PAIRS[pair]
    data = np.asanyarray(head.dataobj).astype(float)
    w = world_grid(head)
    centre = w[data > 20].mean(0)
    L = rotation(*rot) @ np.diag(scale)
    a = (w - centre) @ L.T + centre + np.array(shift)
    rng = np.random.default_rng(seed)
    inside = w[ndimage.binary_erosion(data > 60, iterations=6)]
    centres = inside[rng.choice(len(inside), 4, replace=False)]
    directions = rng.normal(size=(4, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    u = np.zeros_like(a)
    for c, v in zip(centres, directions):
        g = np.exp(-((a - c) ** 2).sum(-1) / (2 * SIGMA ** 2))
        u += g[..., None] * v
    u *= peak / np.linalg.norm(u, axis=-1).max()
    return a + u


def make_pair(head, pair, folder):
    M = true_map(head, pair)
    data = np.asanyarray(head.dataobj).astype(np.float32)
    idx = (M - head.affine[:3, 3]) @ np.linalg.inv(head.affine[:3, :3]).T
    warped = ndimage.map_coordinates(data, np.moveaxis(idx, -1, 0), order=3, cval=0.0)
    warped = np.clip(np.rint(warped), 0, 32767).astype(np.int16)
    target = os.path.join(folder, pair + '_target.nii.gz')
    nib.save(nib.Nifti1Image(warped, head.affine), target)
    return target, M


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time -v; (wall s, processor s (user + system), peak MB, status, output)."""
    r = subprocess.run(['/usr/bin/time', '-v'] + cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, env=env)
    wall = re.search(r'Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)', r.stdout).group(1).split(':')
    seconds = sum(float(x) * 60 ** i for i, x in enumerate(reversed(wall)))
    peak = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', r.stdout).group(1)) / 1024.0
    cpu = sum(float(re.search(r'%s time \(seconds\): (\S+)' % k, r.stdout).group(1)) for k in ('User', 'System'))
    return seconds, cpu, peak, r.returncode, r.stdout


def scores(target_img, M_true, found):
    """Mean and 95th percentile distance (mm) over the head; the Jacobian determinant's range there."""
    head = np.asanyarray(target_img.dataobj) > 20
    e = np.linalg.norm(found - M_true, axis=-1)[head]
    # d found / d world = (d found / d index) inv(A)
    grads = np.stack([np.stack(np.gradient(found[..., k]), -1) for k in range(3)], -2)
    J = grads @ np.linalg.inv(target_img.affine[:3, :3])
    det = np.linalg.det(J[head])
    return e.mean(), np.percentile(e, 95), det.min(), det.max()


def kvr_found(prefix, target_img):
    w = world_grid(target_img)
    parts = []
    for axis in 'xyz':
        f = nib.load(prefix + '_' + axis + '.nii.gz')
        d = np.asanyarray(f.dataobj).astype(float)
        while d.ndim > 3:
            d = d[..., 0]
        if d.shape != target_img.shape[:3] or not np.allclose(f.affine, target_img.affine, atol=1e-3):
            raise RuntimeError('the field image %s is not on the target grid' % axis)
        parts.append(d)
    return w + np.stack(parts, -1)


def elastix_found(folder, target_img):
    r = subprocess.run(['transformix', '-def', 'all', '-tp', os.path.join(folder, 'TransformParameters.1.txt'),
                        '-out', folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError('transformix failed: ' + r.stdout[-400:])
    d = np.asanyarray(nib.load(os.path.join(folder, 'deformationField.nii.gz')).dataobj).astype(float)
    d = d.reshape(target_img.shape[:3] + (3,))
    return world_grid(target_img) + d @ LPS.T  # ITK's physical frame is LPS


def run_and_score(pair, tool, command, env, runs, found, timg, M):
    """Runs `command` `runs` times and prints its row: the scores of the map
    `found()` gives after the last run, the median wall and processor times
    and the largest peak memory. Returns the last run's output, or None (after
    a line saying so) when a run failed."""
    times, cpus, peaks = [], [], []
    out = ''
    for _ in range(runs):
        t, cpu, m, status, out = timed(command, env)
        if status != 0:
            print('%-9s %s failed (status %d): %s' % (pair, tool, status, out[-600:]))
            return None
        times.append(t)
        cpus.append(cpu)
        peaks.append(m)
    s = scores(timg, M, found())
    print('%-9s %-8s %8.3f %8.3f %7.3f..%-7.3f %8.2f %8.2f %8.0f' % (
        pair, tool, *s, statistics.median(times), statistics.median(cpus), max(peaks)))
    return out


def main():
    args = sys.argv[1:]
    extra = args[args.index('--') + 1:] if '--' in args else []
    args = args[:args.index('--')] if '--' in args else args
    if any(a in ('-h', '--help') for a in args):
        print(__doc__.strip())
        return 0
    if not args or args[0].startswith('-'):
        print('error: give the program first\n' + __doc__.strip().splitlines()[2], file=sys.stderr)
        return 1
    program = os.path.abspath(args[0])
    if not os.access(program, os.X_OK):
        print('error: %s is not an executable program' % program, file=sys.stderr)
        return 1
    threads, runs, keep, peer = '6', 1, None, shutil.which('elastix') is not None
    for i, a in enumerate(args):
        if a in ('--threads', '--runs', '--keep') and i + 1 >= len(args):
            print('error: %s needs a value' % a, file=sys.stderr)
            return 1
        if a == '--threads': threads = args[i + 1]
        if a == '--runs': runs = int(args[i + 1])
        if a == '--keep': keep = args[i + 1]
        if a == '--no-peer': peer = False
    if not os.access('/usr/bin/time', os.X_OK):
        print('error: /usr/bin/time (GNU time, Debian package time) is needed to time the runs', file=sys.stderr)
        return 1
    if not peer: print('elastix not run: peer rows left out')
    head = nib.load(HEAD)
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    failed = False
    folder = keep or tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    print('%-9s %-8s %8s %8s %16s %8s %8s %8s' % ('pair', 'tool', 'mean mm', 'p95 mm', 'Jacobian det', 'wall s',
                                                   'cpu s', 'peak MB'))
    try:
        for pair in PAIRS:
            target, M = make_pair(head, pair, folder)
            timg = nib.load(target)
            e0 = np.linalg.norm(M - world_grid(timg), axis=-1)[np.asanyarray(timg.dataobj) > 20]
            print('%-9s %-8s %8.3f %8.3f' % (pair, 'none', e0.mean(), np.percentile(e0, 95)))
            prefix = os.path.join(folder, pair + '_kvr')
            out = run_and_score(pair, 'kvr', [program, target, HEAD, prefix, '-threads', threads] + extra, env, runs,
                                lambda: kvr_found(prefix, timg), timg, M)
            failed = failed or out is None
            if out is not None:
                for line in out.splitlines():
                    if line.startswith(('affine:', 'free-form', 'field:')):
                        print('%-9s %-8s   %s' % ('', '', line))
            if not peer:
                continue
            out_dir = os.path.join(folder, pair + '_elastix')
            os.makedirs(out_dir, exist_ok=True)
            command = ['elastix', '-f', target, '-m', HEAD, '-p', os.path.join(HERE, 'elastix_affine_ffd_affine.txt'),
                       '-p', os.path.join(HERE, 'elastix_affine_ffd_bspline.txt'), '-out', out_dir,
                       '-threads', threads]
            if run_and_score(pair, 'elastix', command, None, runs, lambda: elastix_found(out_dir, timg), timg,
                             M) is None:
                failed = True
    finally:
        if keep is None:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
