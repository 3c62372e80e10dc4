#!/usr/bin/python3
"""kvralign beside a peer (elastix) on image pairs made at run time from the examples, with known maps.

usage: unseen_pairs.py KVRALIGN [--runs N] [--threads T] [--case NAME] [--keep DIR] [--no-peer]
                       [--cpus LIST] [--random2d N SEED] [--opts2d "OPTIONS"] [--opts3d "OPTIONS"]
                       [--against KVRALIGN2] [--slices]

Makes varied pairs from examples/head3d/t1.nii.gz and the examples/brain2d slices: rigid moves,
a 25 degree rotation with a 30 mm shift, per-axis scalings with shears, a second modality (a
non-monotonic intensity remapping plus noise), an anisotropic copy (2 x 2 x 4 mm), an oblique
grid, and 2-D slice pairs; then the two example pairs themselves. Each synthetic source is the
target resampled (linearly) through a known affine map, so the true map from target world to
source world is known. Each pair is
registered with kvralign (the README's recommended schedule for its dimension, or --opts2d /
--opts3d) and with elastix (../shared/bench/elastix_affine.txt), alternately, N times each,
both with T threads (kvralign through OMP_NUM_THREADS); it prints per pair the median wall
times and processor times (user + system over all threads), the medians of the paired ratios
kvralign / elastix of both, and the mean and 95th percentile error (mm) over the target's
foreground. On a machine busy with other work the processor times compare more fairly than the
wall times; --cpus LIST (taskset's list, e.g. 0 or 0-7) runs both tools on the same processors,
so that on a machine whose cores differ in speed (shared or virtual ones) a pair is not timed on
a fast core for one tool and a slow one for the other. --random2d N SEED registers N random slice
pairs instead (rotations up to 20 degrees, per-axis scalings 0.88 to 1.12, shears up to 0.06,
shifts up to 25 mm; plain, remapped and proton-density sources in turn), a check that a 2-D
schedule holds beyond the fixed set. --against KVRALIGN2 puts a second build of kvralign in the
peer's place (the same options, alternately; the ratios are KVRALIGN / KVRALIGN2): paired runs of a
new build against an old one. --slices registers the slice-plane table instead: the example slices
(3 mm thick) placed coronal or oblique, the proton-density source moved by 7 degrees and (3, -2) mm
in its plane, in one plane with the target, parallel 0.8, 2.5, 4 and 40 mm apart, and tilted 3
degrees. Nothing is written outside a temporary folder (or --keep DIR).

Needs python3-nibabel, python3-numpy and, for the peer, the Debian package elastix; uses the
functions of ../shared/bench/peer_compare.py beside the clone. Run with /usr/bin/python3.
"""
import os, sys, shlex, resource, statistics, tempfile
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, 'examples')
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), 'shared', 'bench'))
import peer_compare as pc  # noqa: E402  (voxel_error, read_kvr_matrix, squeeze2d, elastix_matrix, timed)

# The README's recommended schedules.
OPTS_3D = ('-Reg 4 -sub 12 12 12 -sub 12 12 12 -sub 8 8 8 -sub 5.3 5.3 5.3 -steps 5 100 80 50 '
           '-length 0.4 2.5 0.7 0.3 -linesearch 1 -regular 1 1 2 2 -smootht -1 -smoothr -1')
OPTS_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
           '-steps 20 -150 100 50 50 -length 0.12 8.33 2.5 1.5 0.3 -linesearch 1 -regular 1 1 1 2 2 '
           '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 3 2 32')


def rotation(axis, degrees):
    a = np.asarray(axis, float)
    a /= np.linalg.norm(a)
    t = np.deg2rad(degrees)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K


def affine_about(centre, linear, shift):
    """The 4x4 map x -> linear (x - centre) + centre + shift."""
    M = np.eye(4)
    M[:3, :3] = linear
    M[:3, 3] = np.asarray(centre) + np.asarray(shift) - linear @ np.asarray(centre)
    return M


def shear(xy=0.0, xz=0.0, yz=0.0):
    S = np.eye(3)
    S[0, 1], S[0, 2], S[1, 2] = xy, xz, yz
    return S


def sample_linear(data, coords, outside=0.0):
    """Linear interpolation of data (2-D or 3-D array) at voxel coordinates (dim x n); `outside`
    beyond the grid."""
    dim = data.ndim
    n = np.array(data.shape)
    inside = np.all((coords >= 0) & (coords <= (n - 1)[:, None]), axis=0)
    c = coords[:, inside]
    lo = np.minimum(np.floor(c).astype(int), np.maximum(n - 2, 0)[:, None])
    f = c - lo
    v = np.zeros(c.shape[1])
    for corner in range(2 ** dim):
        w = np.ones(c.shape[1])
        idx = []
        for d in range(dim):
            bit = (corner >> d) & 1
            w *= f[d] if bit else 1 - f[d]
            idx.append(np.minimum(lo[d] + bit, n[d] - 1))
        v += w * data[tuple(idx)]
    out = np.full(coords.shape[1], float(outside))
    out[inside] = v
    return out


def make_source(target_path, M, out_path, grid=None, remap=None, seed=0):
    """Source image whose world point M x shows what the target shows at x: source(y) =
    target(M^-1 y), on the target's grid or on grid = (shape, affine)."""
    t = nib.load(target_path)
    data = np.asanyarray(t.dataobj).astype(np.float64)
    squeeze = data.ndim == 3 and data.shape[2] == 1
    if squeeze:
        data = data[:, :, 0]
    shape, A = grid if grid else (t.shape[:3], t.affine)
    Minv = np.linalg.inv(M)
    to_target = np.linalg.inv(t.affine) @ Minv @ A
    out = np.zeros(shape, dtype=np.float64)
    ii, jj = np.meshgrid(np.arange(shape[0]), np.arange(shape[1]), indexing='ij')
    for k in range(shape[2]):
        pts = np.stack([ii.ravel(), jj.ravel(), np.full(ii.size, k), np.ones(ii.size)])
        c = (to_target @ pts)[:3]
        if squeeze:
            c = c[:2]
        out[:, :, k] = sample_linear(data, c).reshape(ii.shape)
    if remap is not None:
        out = remap(out, np.random.default_rng(seed))
    out = np.clip(np.round(out), -32768, 32767).astype(np.int16)
    img = nib.Nifti1Image(out, A)
    img.set_qform(A, code=1)
    img.set_sform(A, code=1)
    nib.save(img, out_path)


def second_modality(v, rng):
    """A non-monotonic remapping of the intensities (bright tissue darker than mid-grey), plus
    noise: what the same anatomy looks like in another MR contrast."""
    top = max(v.max(), 1.0)
    u = v / top
    w = np.where(u < 0.05, 0.0, 0.25 + 0.75 * np.sin(np.pi * np.clip(u, 0, 1) * 0.85) ** 2)
    w = w * 200.0 + rng.normal(0.0, 4.0, v.shape) * (u >= 0.05)
    return np.maximum(w, 0.0)


def slice_centre(path):
    """World position of the middle of a one-slice image."""
    si = nib.load(path)
    return (si.affine @ np.r_[(np.array(si.shape[:2]) - 1) / 2.0, 0.0, 1.0])[:3]


def cases():
    head = os.path.join(EXAMPLES, 'head3d', 't1.nii.gz')
    t1 = os.path.join(EXAMPLES, 'brain2d', 't1_border20.nii.gz')
    pd = os.path.join(EXAMPLES, 'brain2d', 'pd_border20.nii.gz')
    hi = nib.load(head)
    centre = (hi.affine @ np.r_[(np.array(hi.shape[:3]) - 1) / 2.0, 1.0])[:3]
    scentre = slice_centre(t1)

    def rot2d(deg):
        return rotation((0, 0, 1), deg)

    # Oblique grid: the target's grid turned by 20 degrees about an oblique axis.
    R = rotation((1, 1, 0), 20)
    oblique = hi.affine.copy()
    oblique[:3, :3] = R @ hi.affine[:3, :3]
    oblique[:3, 3] = centre - oblique[:3, :3] @ ((np.array(hi.shape[:3]) - 1) / 2.0)
    # Anisotropic grid: 2 x 2 x 4 mm over the same extent, same directions.
    aniso = hi.affine.copy()
    d = hi.affine[:3, :3] / np.linalg.norm(hi.affine[:3, :3], axis=0)
    aniso[:3, :3] = d @ np.diag([2.0, 2.0, 4.0])
    ashape = (128, 128, 47)
    aniso[:3, 3] = centre - aniso[:3, :3] @ ((np.array(ashape) - 1) / 2.0)

    return [
        # name, target, true map (target world -> source world), source grid, remap, dimension
        ('rigid3d', head, affine_about(centre, rotation((1, 0.3, 0.2), 12), (12, -9, 6)), None, None, 3),
        ('rot25_t30', head, affine_about(centre, rotation((0.2, 0.4, 1), 25), (21, -18, 10)), None, None, 3),
        ('scale_shear', head, affine_about(centre, rotation((0, 1, 0.5), 6) @ np.diag([1.12, 0.9, 1.06]) @
                                           shear(0.06, -0.04, 0.05), (8, 10, -6)), None, None, 3),
        ('scale_shear2', head, affine_about(centre, rotation((1, -1, 0.3), 10) @ np.diag([0.86, 1.14, 0.92]) @
                                            shear(-0.08, 0.03, -0.06), (-14, 6, 9)), None, None, 3),
        ('modality3d', head, affine_about(centre, rotation((0.5, 1, 0), 9), (-10, 14, 5)), None, second_modality, 3),
        ('aniso3d', head, affine_about(centre, rotation((1, 0, 0.4), 8), (6, 12, -8)), (ashape, aniso), None, 3),
        ('oblique3d', head, affine_about(centre, rotation((0, 0.3, 1), 14) @ np.diag([1.05, 0.95, 1.0]),
                                         (-9, -7, 12)), (hi.shape[:3], oblique), None, 3),
        ('rigid2d', t1, affine_about(scentre, rot2d(20), (22, -15, 0)), None, None, 2),
        ('affine2d', t1, affine_about(scentre, rot2d(-12) @ np.diag([1.13, 0.88, 1]) @ shear(0.07), (-18, 12, 0)),
         None, None, 2),
        ('modality2d', t1, affine_about(scentre, rot2d(15) @ np.diag([0.92, 1.08, 1]), (14, 20, 0)), None,
         'pd', 2),
        ('remap2d', t1, affine_about(scentre, rot2d(-8) @ shear(-0.05), (-25, -10, 0)), None, second_modality, 2),
        # The example pairs themselves, with their known maps (the source is the given file).
        ('head3d', head, np.loadtxt(os.path.join(EXAMPLES, 'head3d', 't1_moved.truth.txt')), None,
         os.path.join(EXAMPLES, 'head3d', 't1_moved.nii.gz'), 3),
        ('brain2d', t1, pc.brain2d_truth(), None, os.path.join(EXAMPLES, 'brain2d', 'pd_r10x13y17.nii.gz'), 2),
    ], pd


def random_slice_cases(n, seed):
    """n random 2-D slice pairs from the example T1 slice, as cases() gives them."""
    t1 = os.path.join(EXAMPLES, 'brain2d', 't1_border20.nii.gz')
    scentre = slice_centre(t1)
    rng = np.random.default_rng(seed)
    table = []
    for k in range(n):
        deg = rng.uniform(-20, 20)
        scale = rng.uniform(0.88, 1.12, 2)
        sh = rng.uniform(-0.06, 0.06)
        shift = rng.uniform(-25, 25, 2)
        M = affine_about(scentre, rotation((0, 0, 1), deg) @ np.diag([scale[0], scale[1], 1]) @ shear(sh),
                         (shift[0], shift[1], 0))
        remap = [None, lambda v, _, k=k: second_modality(v, np.random.default_rng(k)), 'pd'][k % 3]
        table.append(('r%d_%d' % (seed, k), t1, M, None, remap, 2))
    return table


def slice_plane_cases(work):
    """The slice-plane table: (name, target, true map, source file, 2) with the placed files in work."""
    t1 = os.path.join(EXAMPLES, 'brain2d', 't1_border20.nii.gz')
    pd = os.path.join(EXAMPLES, 'brain2d', 'pd_border20.nii.gz')
    ti = nib.load(t1)
    c = slice_centre(t1)
    M = affine_about(c, rotation((0, 0, 1), 7), (3, -2, 0))
    moved = os.path.join(work, 'slices_pd_moved.nii.gz')
    make_source(pd, M, moved)
    thick = np.diag([1.0, 1.0, 3.0, 1.0])
    table = []
    for place, axis, deg in (('coronal', (1, 0, 0), 90), ('oblique', (1, 1, 1), 35)):
        G = affine_about(c, rotation(axis, deg), (0, 0, 0))
        gc = (G @ np.r_[c, 1])[:3]
        for rel, apart, tilt in (('one_plane', 0, 0), ('parallel_0_8mm', 0.8, 0), ('parallel_2_5mm', 2.5, 0),
                                 ('parallel_4mm', 4, 0), ('parallel_40mm', 40, 0), ('tilted_3', 0, 3)):
            name = '%s_%s' % (place, rel)
            A = G @ ti.affine @ thick
            x = A[:3, 0] / np.linalg.norm(A[:3, 0])
            n = A[:3, 2] / np.linalg.norm(A[:3, 2])
            H = affine_about(gc, rotation(x, tilt) if tilt else np.eye(3), apart * n)
            target = os.path.join(work, name + '_target.nii.gz')
            source = os.path.join(work, name + '_source.nii.gz')
            nib.save(nib.Nifti1Image(np.asanyarray(ti.dataobj), A), target)
            si = nib.load(moved)
            nib.save(nib.Nifti1Image(np.asanyarray(si.dataobj), H @ A), source)
            table.append((name, target, H @ G @ M @ np.linalg.inv(G), None, source, 2))
    return table


def run_timed(cmd, cwd, env=None):
    """Runs cmd; returns (wall seconds, processor seconds (user + system, all its threads), result)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = pc.time.perf_counter()
    r = pc.subprocess.run(cmd, cwd=cwd, env=env, stdout=pc.subprocess.PIPE, stderr=pc.subprocess.STDOUT, text=True)
    wall = pc.time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, r


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    kvr = os.path.abspath(args[0])
    runs, threads, only, keep, peer, cpus, random2d = 3, '1', None, None, True, None, None
    against, slices = None, False
    opts = {2: OPTS_2D, 3: OPTS_3D}
    i = 1
    while i < len(args):
        a = args[i]
        if a == '--runs': runs = int(args[i + 1]); i += 1
        elif a == '--threads': threads = args[i + 1]; i += 1
        elif a == '--case': only = args[i + 1]; i += 1
        elif a == '--keep': keep = args[i + 1]; i += 1
        elif a == '--opts2d': opts[2] = args[i + 1]; i += 1
        elif a == '--opts3d': opts[3] = args[i + 1]; i += 1
        elif a == '--no-peer': peer = False
        elif a == '--cpus': cpus = args[i + 1]; i += 1
        elif a == '--random2d': random2d = (int(args[i + 1]), int(args[i + 2])); i += 2
        elif a == '--against': against = os.path.abspath(args[i + 1]); i += 1
        elif a == '--slices': slices = True
        i += 1
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    table, pd = cases()
    if random2d:
        table = random_slice_cases(*random2d)
    print('threads %s, %d runs each%s, kvralign 3-D: %s' % (threads, runs, ', processors ' + cpus if cpus else '',
                                                           opts[3]))
    print('                                   kvralign 2-D: %s' % opts[2])
    print('%-13s %7s %7s %8s %8s | %7s %7s %8s %8s | %6s %6s' % (
        'pair', 'kvr s', 'kvr cpu', 'kvr mean', 'kvr p95', 'peer s', 'peercpu', 'peermean', 'peer p95', 'ratio',
        'cpurat'))
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        if slices:
            table = slice_plane_cases(work)
        for name, target, M, grid, remap, dim in table:
            if only and name != only:
                continue
            source = os.path.join(work, name + '_source.nii.gz')
            if isinstance(remap, str) and remap != 'pd':  # an example pair: its own source file
                source = remap
            elif remap == 'pd':  # the aligned proton-density slice, moved
                make_source(pd, M, source)
            else:
                make_source(target, M, source, grid, remap)
            out = os.path.join(work, name)
            pin = ['taskset', '-c', cpus] if cpus else []
            kvr_cmd = pin + [kvr, '-target', target, '-source', source, '-o', out, '-notsaveimage'] + shlex.split(opts[dim])
            f, fdim = pc.squeeze2d(target, work)
            m, _ = pc.squeeze2d(source, work)
            edir = os.path.join(work, name + '_elastix')
            os.makedirs(edir, exist_ok=True)
            el_cmd = pin + ['elastix', '-f', f, '-m', m, '-p', os.path.join(pc.HERE, 'elastix_affine.txt'), '-out', edir,
                      '-threads', threads]
            if against:
                el_cmd = pin + [against, '-target', target, '-source', source, '-o', os.path.join(edir, 'other'),
                                '-notsaveimage'] + shlex.split(opts[dim])
            kt, kc, et, ec, ratios, cratios = [], [], [], [], [], []
            kres = eres = None
            for _ in range(runs):
                dt, cpu, kres = run_timed(kvr_cmd, work, env)
                kt.append(dt)
                kc.append(cpu)
                if peer:
                    dt, cpu, eres = run_timed(el_cmd, edir, env)
                    et.append(dt)
                    ec.append(cpu)
                    ratios.append(kt[-1] / et[-1])
                    cratios.append(kc[-1] / ec[-1] if ec[-1] > 0 else float('nan'))
            if kres.returncode != 0:
                print('%-13s kvralign failed (status %d): %s' % (name, kres.returncode, kres.stdout[-300:]))
                continue
            ke = pc.voxel_error(target, M, pc.read_kvr_matrix(out + '.AFF'))
            row = '%-13s %7.2f %7.2f %8.3f %8.3f |' % (name, statistics.median(kt), statistics.median(kc), ke[0], ke[1])
            if peer and eres is not None and eres.returncode == 0:
                ee = pc.voxel_error(target, M, pc.read_kvr_matrix(os.path.join(edir, 'other.AFF')) if against else
                                    pc.elastix_matrix(os.path.join(edir, 'TransformParameters.0.txt'), fdim))
                row += ' %7.2f %7.2f %8.3f %8.3f | %6.2f %6.2f' % (statistics.median(et), statistics.median(ec), ee[0],
                                                                   ee[1], statistics.median(ratios),
                                                                   statistics.median(cratios))
            elif peer:
                row += ' %s failed' % ('the other build' if against else 'elastix')
            print(row, flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
