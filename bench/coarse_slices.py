#!/usr/bin/python3
"""kvralign's 2-D schedules beside the peer (elastix) on coarse slices of several contrasts, with and
without a mask.

usage: coarse_slices.py KVRALIGN [--line NAME "OPTIONS"]... [--pixels LIST] [--contrasts LIST]
                        [--masks LIST] [--seeds LIST] [--no-peer] [--jobs N] [--keep DIR]

The pairs are made at run time from the example slices, whose map is known: the T1 slice is the
target, the proton-density slice moved by that map (pd_r10x13y17) the source, in one of these
contrasts:
  pd    the proton-density slice as it is (the example pair);
  t2    a T2-like contrast: bench/slice_sampling.py's non-monotonic remapping of its intensities
        plus noise (bright tissue darker than mid-grey);
  inv   an inverted contrast: the brightest tissue darkest, the background kept dark, plus noise.
Both slices are resampled onto grids of 1, 2, 3 and 2 x 3 mm pixels (--pixels, e.g. 1,2,3,2x3;
smoothed over the pixel first, as slice_sampling.py makes them), so the known map holds. The masks
(--masks, default none,head) are none, the example head mask taken onto the target's grid (kvralign
-maskt, elastix -fMask), and head5: that mask dilated by 5 mm (kvralign -maskt with -masktdi 5, as
the README's mask example runs; the peer the mask dilated by a disc of as many whole pixels).

Each kvralign line (--line NAME "OPTIONS", repeatable; by default the README's 2-D line as "readme")
runs once per pair with one thread; the peer runs with elastix_affine.txt (beside
../shared/bench/peer_compare.py) once per seed (--seeds, default 1,2,3: its RandomSeed), one thread.
It prints per pair the mean error (mm) over the target's foreground against the known map of each
line, the peer's lowest and highest over the seeds and their mean, and each line's error over the peer's
mean (at most 1.5 is the bar the README's line is held to). --jobs N runs N pairs at once
(accuracy only: this script does not time anything). Nothing is written outside a temporary
folder (or --keep DIR).

Needs python3-nibabel, python3-numpy, python3-scipy and, for the peer, the Debian package elastix;
uses slice_sampling.py and unseen_pairs.py beside it. Run with /usr/bin/python3.
"""
import os, sys, shlex, subprocess, tempfile
from concurrent.futures import ThreadPoolExecutor
import math
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import slice_sampling as ss  # noqa: E402  (read_slice, grid_for, resample, save)
import unseen_pairs as up  # noqa: E402  (OPTS_2D, second_modality, pc)

pc = up.pc
PIXELS = [(1.0, 1.0), (2.0, 2.0), (3.0, 3.0), (2.0, 3.0)]
CONTRASTS = ['pd', 't2', 'inv']
MASKS = ['none', 'head']


def inverted(v, rng):
    """The head's intensities turned over (its brightest tissue darkest), the background kept dark,
    plus noise: a contrast that no monotonic rise of the source's values gives."""
    top = max(v.max(), 1.0)
    u = v / top
    head = u >= 0.05
    w = np.where(head, 40.0 + 180.0 * (1.0 - np.clip(u, 0, 1)), 0.0)
    w = w + rng.normal(0.0, 3.0, v.shape) * head
    return np.maximum(w, 0.0)


REMAP = {'pd': None, 't2': lambda v: up.second_modality(v, np.random.default_rng(7)),
         'inv': lambda v: inverted(v, np.random.default_rng(11))}
# Contrasts remapped on the 1 mm slice, before the coarse grid's smoothing and resampling (as an
# acquisition of coarse pixels averages the tissue's own signal): the others are remapped after.
ACQUIRED = {'t2a': 't2', 'inva': 'inv'}


def make_pair(pixel, contrast, work):
    """Target, source and head mask on a grid of `pixel` mm; paths by role."""
    tag = '%gx%g' % pixel
    t1, a = ss.read_slice('t1_border20.nii.gz')
    pd, _ = ss.read_slice('pd_r10x13y17.nii.gz')
    mask, _ = ss.read_slice('mask_border20.nii.gz')
    grid = ss.grid_for(t1.shape, a, pixel)
    paths = {'target': os.path.join(work, 'target_%s.nii.gz' % tag),
             'source': os.path.join(work, 'source_%s_%s.nii.gz' % (contrast, tag)),
             'head': os.path.join(work, 'head_%s.nii.gz' % tag)}
    if not os.path.exists(paths['target']):
        ss.save(ss.resample(t1, a, grid), grid[1], paths['target'])
        ss.save(ss.resample(mask, a, grid, order=0), grid[1], paths['head'])
    if contrast in ACQUIRED:
        source = ss.resample(REMAP[ACQUIRED[contrast]](pd), a, grid)
    else:
        source = ss.resample(pd, a, grid)
        if REMAP[contrast] is not None:
            source = REMAP[contrast](source)
    ss.save(source, grid[1], paths['source'])
    return paths


def dilated_head(paths, mm=5.0):
    """The head mask dilated by a disc of ceil(mm / x spacing) pixels (as -masktdi counts them), for
    the peer; its path."""
    out = paths['head'].replace('.nii.gz', '_dil%g.nii.gz' % mm)
    if not os.path.exists(out):
        import nibabel as nib
        from scipy.ndimage import binary_dilation
        im = nib.load(paths['head'])
        v = np.asanyarray(im.dataobj).reshape(im.shape[:2])
        r = int(math.ceil(mm / float(im.header.get_zooms()[0]) - 1e-6))
        y, x = np.mgrid[-r:r + 1, -r:r + 1]
        ss.save(binary_dilation(v > 0, structure=(x * x + y * y <= r * r)).astype(np.int16), im.affine, out)
    return out


def run_kvralign(kvr, paths, mask, opts, out):
    cmd = [kvr, '-target', paths['target'], '-source', paths['source'], '-o', out, '-notsaveimage', '-v', '0']
    cmd += shlex.split(opts) + {'head': ['-maskt', paths['head']],
                                'head5': ['-maskt', paths['head'], '-masktdi', '5']}.get(mask, [])
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=dict(os.environ, OMP_NUM_THREADS='1'))
    if r.returncode != 0:
        return None
    return pc.voxel_error(paths['target'], pc.brain2d_truth(), pc.read_kvr_matrix(out + '.AFF'))[0]


def run_peer(paths, mask, seed, work):
    d = work + '_elastix_%d' % seed
    os.makedirs(d, exist_ok=True)
    params = os.path.join(d, 'params.txt')
    text = open(os.path.join(pc.HERE, 'elastix_affine.txt')).read()
    if mask in ('head', 'head5'):
        # From its geometric-centre start the peer with a fixed mask stays where it starts (16 to 22 mm
        # off on these pairs): with a mask it starts from the centres of gravity, as kvralign's -pre 3.
        text = text.replace('"GeometricalCenter"', '"CenterOfGravity"')
    with open(params, 'w') as f:
        f.write(text + '(RandomSeed %d)\n' % seed)
    fixed, _ = pc.squeeze2d(paths['target'], d)
    moving, _ = pc.squeeze2d(paths['source'], d)
    cmd = ['elastix', '-f', fixed, '-m', moving, '-p', params, '-out', d, '-threads', '1']
    if mask in ('head', 'head5'):
        cmd += ['-fMask', pc.squeeze2d(paths['head'] if mask == 'head' else dilated_head(paths), d)[0]]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        return None
    return pc.voxel_error(paths['target'], pc.brain2d_truth(),
                          pc.elastix_matrix(os.path.join(d, 'TransformParameters.0.txt'), 2))[0]


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith('-'):
        print(__doc__.strip())
        return 2
    kvr = os.path.abspath(args[0])
    lines, pixels, contrasts, masks, seeds, peer, jobs, keep = [], PIXELS, CONTRASTS, MASKS, [1, 2, 3], True, 1, None
    i = 1
    while i < len(args):
        a = args[i]
        if a == '--line': lines.append((args[i + 1], args[i + 2])); i += 2
        elif a == '--pixels':
            pixels = [tuple(float(v) for v in (p.split('x') * 2)[:2]) for p in args[i + 1].split(',')]; i += 1
        elif a == '--contrasts': contrasts = args[i + 1].split(','); i += 1
        elif a == '--masks': masks = args[i + 1].split(','); i += 1
        elif a == '--seeds': seeds = [int(s) for s in args[i + 1].split(',')]; i += 1
        elif a == '--no-peer': peer = False
        elif a == '--jobs': jobs = int(args[i + 1]); i += 1
        elif a == '--keep': keep = args[i + 1]; i += 1
        i += 1
    lines = lines or [('readme', up.OPTS_2D)]
    for name, opts in lines:
        print('%s: %s' % (name, opts))
    head = '%-6s %-8s %-5s' % ('pixels', 'contrast', 'mask') + ''.join(' %9s' % n[:9] for n, _ in lines)
    if peer:
        head += ' %13s %9s' % ('peer', 'peer mean') + ''.join(' %9s' % ('/peer ' + n[:3]) for n, _ in lines)
    print(head)
    with tempfile.TemporaryDirectory() as tmp:
        work = keep or tmp
        os.makedirs(work, exist_ok=True)
        pairs = {}
        for pixel in pixels:
            for contrast in contrasts:
                pairs[(pixel, contrast)] = make_pair(pixel, contrast, work)
                if 'head5' in masks and peer:
                    dilated_head(pairs[(pixel, contrast)])
        rows = [(p, c, m) for p in pixels for c in contrasts for m in masks]

        def row(key):
            pixel, contrast, mask = key
            paths = pairs[(pixel, contrast)]
            base = os.path.join(work, 'r_%gx%g_%s_%s' % (pixel[0], pixel[1], contrast, mask))
            errs = [run_kvralign(kvr, paths, mask, opts, base + '_' + name) for name, opts in lines]
            peers = [run_peer(paths, mask, s, base) for s in seeds] if peer else []
            return errs, [e for e in peers if e is not None]

        with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
            for key, (errs, peers) in zip(rows, pool.map(row, rows)):
                pixel, contrast, mask = key
                text = '%-6s %-8s %-5s' % ('%gx%g' % pixel if pixel[0] != pixel[1] else '%g' % pixel[0], contrast,
                                          mask)
                text += ''.join(' %9s' % ('failed' if e is None else '%.3f' % e) for e in errs)
                if peer:
                    mean = sum(peers) / len(peers) if peers else None
                    text += ' %13s %9s' % (('%.3f-%.3f' % (min(peers), max(peers)), '%.3f' % mean) if peers else
                                           ('failed', '-'))
                    text += ''.join(' %9s' % ('%.2f' % (e / mean) if e is not None and peers else '-') for e in errs)
                print(text, flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
