#!/usr/bin/python3
"""Peak resident memory of a kvralign registration of two large volumes.

usage: memory.py KVRALIGN [--keep DIR] [--limit-mb MB] [-- kvralign options]

Makes two 256 x 256 x 180 volumes with 1 mm voxels by resampling the example head pair
(examples/head3d/t1.nii.gz and t1_moved.nii.gz, trilinear, zero outside) onto a 1 mm grid
centred on each image, with the images' own axis directions. World coordinates are kept, so
the known map t1_moved.truth.txt still holds between the two. Then registers them with
kvralign (t1 as target, t1_moved as source, the result image written) under /usr/bin/time -v
and prints the peak resident set size, the wall time and the error of the recovered map over
the target's foreground (mm). Exits with 1 when kvralign fails or the peak exceeds the limit
(default 1024 MB).

Options after "--" replace the default kvralign level options.
"""
import os, re, sys, subprocess, tempfile
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD = os.path.join(os.path.dirname(HERE), 'examples', 'head3d')
SIZE = (256, 256, 180)
# The recommended 3-D schedule (see the README).
DEFAULT_OPTIONS = ['-Reg', '4', '-sub', '12', '12', '12', '-sub', '12', '12', '12', '-sub', '8', '8', '8',
                   '-sub', '5.3', '5.3', '5.3', '-steps', '5', '100', '80', '50', '-length', '0.4', '2.5', '0.7', '0.3',
                   '-linesearch', '1', '-regular', '1', '1', '2', '2', '-smootht', '-1', '-smoothr', '-1']


def resample_to_1mm(src_path, dst_path):
    """Trilinear resampling of src onto a 1 mm grid of SIZE with the same axis directions and
    the same world centre; voxels that fall outside the source are 0."""
    im = nib.load(src_path)
    data = np.asanyarray(im.dataobj).astype(np.float32)
    A = im.affine
    direction = A[:3, :3] / np.linalg.norm(A[:3, :3], axis=0)
    centre = A @ np.r_[(np.array(data.shape[:3]) - 1) / 2.0, 1.0]
    B = np.eye(4)
    B[:3, :3] = direction
    B[:3, 3] = centre[:3] - direction @ ((np.array(SIZE) - 1) / 2.0)
    grid_to_src = np.linalg.inv(A) @ B
    out = np.zeros(SIZE, dtype=np.int16)
    n = np.array(data.shape[:3])
    i, j = np.meshgrid(np.arange(SIZE[0]), np.arange(SIZE[1]), indexing='ij')
    for k in range(SIZE[2]):
        pts = np.stack([i.ravel(), j.ravel(), np.full(i.size, k), np.ones(i.size)])
        c = (grid_to_src @ pts)[:3]
        inside = np.all((c >= 0) & (c <= (n - 1)[:, None]), axis=0)
        c = c[:, inside]
        lo = np.minimum(np.floor(c).astype(int), (n - 2)[:, None])
        f = c - lo
        v = np.zeros(c.shape[1], dtype=np.float64)
        for dx in (0, 1):
            wx = f[0] if dx else 1 - f[0]
            for dy in (0, 1):
                wy = f[1] if dy else 1 - f[1]
                for dz in (0, 1):
                    wz = f[2] if dz else 1 - f[2]
                    v += wx * wy * wz * data[lo[0] + dx, lo[1] + dy, lo[2] + dz]
        plane = np.zeros(i.size, dtype=np.float64)
        plane[inside] = v
        out[:, :, k] = np.round(plane).reshape(i.shape).astype(np.int16)
    img = nib.Nifti1Image(out, B)
    img.set_qform(B, code=1)
    img.set_sform(B, code=1)
    nib.save(img, dst_path)


def read_kvr_matrix(path):
    rows = []
    lines = open(path).read().splitlines()
    marks = [n for n, l in enumerate(lines) if '#matrix#' in l]
    if marks:
        lines = lines[marks[-1] + 1:]
    for l in lines:
        l = l.split('#')[0].strip()
        if l:
            rows.append([float(x) for x in l.split()])
    M = np.eye(4)
    M[:3, :] = np.array(rows[:3])[:, :4]
    return M


def foreground_error(target_path, M_true, M_rec):
    t = nib.load(target_path)
    v = np.asanyarray(t.dataobj).astype(float)
    idx = np.argwhere(v > 0.1 * v.max()).astype(float)
    w = t.affine @ np.c_[idx, np.ones(len(idx))].T
    e = np.sqrt((((M_true @ w) - (M_rec @ w))[:3] ** 2).sum(0))
    return e.mean(), np.percentile(e, 95), e.max()


def main():
    args = sys.argv[1:]
    extra = args[args.index('--') + 1:] if '--' in args else []
    args = args[:args.index('--')] if '--' in args else args
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    kvr = os.path.abspath(args[0])
    keep = None
    limit_mb = 1024.0
    for n, a in enumerate(args):
        if a == '--keep' and n + 1 < len(args):
            keep = args[n + 1]
        if a == '--limit-mb' and n + 1 < len(args):
            limit_mb = float(args[n + 1])
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        target = os.path.join(work, 't1_1mm.nii.gz')
        source = os.path.join(work, 't1_moved_1mm.nii.gz')
        for src, dst in ((os.path.join(HEAD, 't1.nii.gz'), target), (os.path.join(HEAD, 't1_moved.nii.gz'), source)):
            if not os.path.exists(dst):
                resample_to_1mm(src, dst)
        out = os.path.join(work, 'out')
        cmd = ['/usr/bin/time', '-v', kvr, '-target', target, '-source', source, '-o', out] + (extra or DEFAULT_OPTIONS)
        print('volumes: %s, 1 mm' % ' x '.join(str(s) for s in SIZE))
        print('command: %s' % ' '.join(cmd[2:]))
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rss = re.search(r'Maximum resident set size \(kbytes\): (\d+)', r.stderr)
        wall = re.search(r'Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)', r.stderr)
        if r.returncode != 0 or rss is None:
            print('error: kvralign failed (status %d)' % r.returncode)
            print(r.stdout[-800:] + r.stderr[-800:])
            return 1
        peak_mb = int(rss.group(1)) / 1024.0
        print('wall time: %s' % (wall.group(1) if wall else '?'))
        print('peak RSS: %.1f MB (limit %.0f MB)' % (peak_mb, limit_mb))
        aff = out + '.AFF'
        if os.path.exists(aff):
            M_true = np.loadtxt(os.path.join(HEAD, 't1_moved.truth.txt'))
            e = foreground_error(target, M_true, read_kvr_matrix(aff))
            print('error mm: mean %.3f  p95 %.3f  max %.3f' % e)
        if peak_mb > limit_mb:
            print('error: peak resident memory above the limit')
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
