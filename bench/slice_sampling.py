#!/usr/bin/python3
"""How many samples the README's 2-D schedule leaves each level, and the error it ends with, on
slices of several pixel sizes, with the schedule's -sub spacings as given and scaled to the pixels,
without a mask, with the head mask and with a tight one.

usage: slice_sampling.py KVRALIGN [--keep DIR] [--pixels LIST] [--masks LIST] [--opts2d "OPTIONS"]

The pairs are made at run time from the example slices: the T1 slice (target) and the
proton-density slice moved by its known map (source, remapped to a T2-like contrast: a
non-monotonic remapping of its intensities plus noise), both resampled onto grids of the same
extent with pixels of 0.5, 1, 2 and 3 mm and of 2 x 3 mm (smoothed first when the pixels grow, as an
acquisition at that resolution would see them). Resampling keeps the world coordinates, so the
known map still holds. The masks are none, the example head mask (examples/brain2d/mask_border20),
and a tight one (that mask eroded by 6 mm), each taken onto the target's grid (-maskt); with
--masks also square20, square30, square40 (squares of that many mm in the middle of the head, pixels
95..125 x 113..143 for 30): masks too small for the schedule, refused with the growth to give.

"scaled" multiplies the schedule's in-plane -sub spacings by the pixel size along each axis (the
README's advice for images of another voxel size); "as given" keeps them. For every run it prints
the samples of each level (the target's samples inside the mask that map inside the source, at the
level's first iteration, from kvralign -v 1), the bins of the histogram, the mean error (mm) over
the target's foreground against the known map, and the warnings kvralign printed (abridged).
The bins need enough samples to fill the joint histogram: see docs/kvralign.md (schedules).

Needs python3-nibabel, python3-numpy and python3-scipy; uses ../shared/bench/peer_compare.py
and unseen_pairs.py beside it. Run with /usr/bin/python3.
"""
import os, re, sys, shlex, subprocess, tempfile
import numpy as np, nibabel as nib
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import unseen_pairs as up  # noqa: E402  (OPTS_2D, second_modality, sample_linear, EXAMPLES, pc)

pc = up.pc
BRAIN = os.path.join(up.EXAMPLES, 'brain2d')
PIXELS = [(0.5, 0.5), (1.0, 1.0), (2.0, 2.0), (3.0, 3.0), (2.0, 3.0)]
MASKS = ['none', 'head', 'tight']


def read_slice(name):
    img = nib.load(os.path.join(BRAIN, name))
    return np.asanyarray(img.dataobj)[:, :, 0].astype(np.float64), img.affine


def grid_for(shape, affine, pixel):
    """A grid of `pixel` mm (x, y) over the extent of the 1 mm slice (shape, affine), centred alike."""
    extent = np.array(shape, float) * np.abs(np.diag(affine)[:2])
    n = np.maximum(np.floor(extent / np.array(pixel)).astype(int), 2)
    centre = (affine @ np.r_[(np.array(shape) - 1) / 2.0, 0.0, 1.0])[:3]
    A = np.diag([pixel[0], pixel[1], 1.0, 1.0])
    A[:3, 3] = centre - A[:3, :3] @ np.r_[(n - 1) / 2.0, 0.0]
    return (int(n[0]), int(n[1])), A


def resample(data, affine, grid, order=1, smooth=True):
    """data (on affine's 1 mm grid) at the pixel centres of grid = (shape, A); a grid of coarser
    pixels sees the slice smoothed over its pixel (Gaussian of 0.42 pixel widths)."""
    shape, A = grid
    pixel = np.abs(np.diag(A)[:2]) / np.abs(np.diag(affine)[:2])
    if smooth and order == 1 and np.any(pixel > 1.0):
        data = ndimage.gaussian_filter(data, sigma=[0.42 * max(p, 1.0) if p > 1.0 else 0.0 for p in pixel])
    ii, jj = np.meshgrid(np.arange(shape[0]), np.arange(shape[1]), indexing='ij')
    pts = np.stack([ii.ravel(), jj.ravel(), np.zeros(ii.size), np.ones(ii.size)])
    c = (np.linalg.inv(affine) @ A @ pts)[:2]
    if order == 0:
        c = np.round(c)
    return up.sample_linear(data, c).reshape(shape)


def save(data, A, path, dtype=np.int16):
    img = nib.Nifti1Image(np.clip(np.round(data), -32768, 32767).astype(dtype)[:, :, None], A)
    img.set_qform(A, code=1)
    img.set_sform(A, code=1)
    nib.save(img, path)


def make_pair(pixel, work):
    """Target, source and masks on a grid of `pixel` mm; returns their paths by role."""
    tag = '%gx%g' % pixel
    t1, a = read_slice('t1_border20.nii.gz')
    pd, _ = read_slice('pd_r10x13y17.nii.gz')
    mask, _ = read_slice('mask_border20.nii.gz')
    grid = grid_for(t1.shape, a, pixel)
    squares = ('square20', 'square30', 'square40')
    paths = {r: os.path.join(work, '%s_%s.nii.gz' % (r, tag))
             for r in ('target', 'source', 'head', 'tight') + squares}
    save(resample(t1, a, grid), grid[1], paths['target'])
    source = up.second_modality(resample(pd, a, grid), np.random.default_rng(7))
    save(source, grid[1], paths['source'])
    save(resample(mask, a, grid, order=0), grid[1], paths['head'])
    tight = ndimage.binary_erosion(mask > 0, iterations=6)
    save(resample(tight.astype(float), a, grid, order=0), grid[1], paths['tight'])
    for name in squares:
        side = int(name[len('square'):])
        square = np.zeros(mask.shape)
        square[110 - side // 2:110 + side // 2, 128 - side // 2:128 + side // 2] = 1
        save(resample(square, a, grid, order=0), grid[1], paths[name])
    return paths


def scaled_schedule(opts, pixel):
    """opts with each -sub's x and y spacings multiplied by the pixel's."""
    words = shlex.split(opts)
    for i, w in enumerate(words):
        if w == '-sub':
            words[i + 1] = '%g' % (float(words[i + 1]) * pixel[0])
            words[i + 2] = '%g' % (float(words[i + 2]) * pixel[1])
    return words


LEVEL = re.compile(r'\*\*\* Registration (\d+) \*\*\*')
COUNT = re.compile(r'container 0th term value \S+ num (\d+)')


def level_samples(out):
    """The samples of each level's first evaluation in kvralign -v 1 output."""
    samples, level = {}, None
    for line in out.splitlines():
        m = LEVEL.search(line)
        if m:
            level = int(m.group(1))
            continue
        m = COUNT.search(line)
        if m and level is not None and level not in samples:
            samples[level] = int(m.group(1))
    return [samples.get(k) for k in sorted(samples)]


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    kvr = os.path.abspath(args[0])
    keep, pixels, masks, opts = None, PIXELS, MASKS, up.OPTS_2D
    i = 1
    while i < len(args):
        a = args[i]
        if a == '--keep': keep = args[i + 1]; i += 1
        elif a == '--pixels':
            pixels = [tuple(float(v) for v in (p.split('x') * 2)[:2]) for p in args[i + 1].split(',')]; i += 1
        elif a == '--masks': masks = args[i + 1].split(','); i += 1
        elif a == '--opts2d': opts = args[i + 1]; i += 1
        i += 1
    bins = re.search(r'-MI \d+ \d+ (\d+)', opts)
    print('kvralign 2-D: %s' % opts)
    print('%-8s %-9s %-6s %-32s %5s %9s  %s' % ('pixels', 'schedule', 'mask', 'samples per level', 'bins',
                                                'error mm', 'warnings'))
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        truth = pc.brain2d_truth()
        for pixel in pixels:
            paths = make_pair(pixel, work)
            for scaled in ([False, True] if pixel != (1.0, 1.0) else [False]):
                words = scaled_schedule(opts, pixel) if scaled else shlex.split(opts)
                for mask in masks:
                    out = os.path.join(work, 'r_%gx%g_%d_%s' % (pixel[0], pixel[1], scaled, mask))
                    cmd = [kvr, '-target', paths['target'], '-source', paths['source'], '-o', out,
                           '-notsaveimage', '-v', '1'] + words
                    if mask != 'none':
                        cmd += ['-maskt', paths[mask]]
                    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       env=dict(os.environ, OMP_NUM_THREADS='1'))
                    warnings = [l for l in r.stderr.splitlines() if l.startswith('warning: ')]
                    note = '; '.join(w[9:70] for w in warnings)
                    samples = ' '.join(str(s) for s in level_samples(r.stdout))
                    if r.returncode != 0:
                        err = [l for l in r.stderr.splitlines() if l.startswith('error: ')]
                        error = 'status %d' % r.returncode
                        note = (err[0][:90] if err else '') + ('; ' + note if note else '')
                    else:
                        error = '%.3f' % pc.voxel_error(paths['target'], truth, pc.read_kvr_matrix(out + '.AFF'))[0]
                    print('%-8s %-9s %-6s %-32s %5s %9s  %s' % (
                        '%gx%g' % pixel, 'scaled' if scaled else 'as given', mask, samples,
                        bins.group(1) if bins else '-', error, note), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
