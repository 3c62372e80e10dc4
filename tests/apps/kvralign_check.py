"""Independent checks of kvralign results with nibabel and numpy.

  accuracy TARGET RESULT world TRUTH.txt
      TRUTH.txt holds the true 4x4 map from target world points to source
      world points.
  accuracy TARGET RESULT voxel2d SOURCE ANGLE_DEG CX CY TX TY
      a target voxel (i, j) lies at source voxel R (i - CX, j - CY) + (CX, CY)
      + (TX, TY), R the rotation by ANGLE_DEG.
      Prints the mean distance in mm between where the true and the recovered
      map send the target's foreground voxels (in-plane for voxel2d).
  grid TARGET IMAGE
      Prints "ok" when IMAGE has the target's grid and geometry (that of the
      target's qform or sform), 16-bit pixels and some non-zero content.

RESULT is a kvralign transformation file: affine text (its "#matrix#" block)
or a plain 4x4 matrix.
"""
import sys

import nibabel as nib
import numpy as np


def read_matrix(path):
    with open(path) as f:
        lines = [l.strip() for l in f]
    if "#matrix#" in lines:
        lines = lines[lines.index("#matrix#") + 1:]
    rows = []
    for l in lines:
        l = l.split("#")[0].strip()
        if not l:
            continue
        rows.append([float(v) for v in l.split()])
        if len(rows) == 4:
            break
    m = np.array(rows, dtype=float)
    if m.shape != (4, 4):
        raise SystemExit("bad matrix file " + path)
    return m


def foreground_world(target):
    img = nib.load(target)
    data = np.asarray(img.dataobj, dtype=float)
    while data.ndim > 3:
        data = data[..., 0]
    idx = np.argwhere(data > 0.1 * data.max())
    vox = np.c_[idx, np.ones(len(idx))]
    if vox.shape[1] < 4:
        vox = np.c_[idx, np.zeros((len(idx), 3 - idx.shape[1])), np.ones(len(idx))]
    return vox, img.affine


def accuracy(argv):
    target, result, kind = argv[0], argv[1], argv[2]
    recovered = read_matrix(result)
    vox, taff = foreground_world(target)
    world = vox @ taff.T
    got = world @ recovered.T
    if kind == "world":
        truth = np.loadtxt(argv[3])
        want = world @ truth.T
        d = np.linalg.norm((got - want)[:, :3], axis=1)
    elif kind == "voxel2d":
        source = nib.load(argv[3])
        a = np.deg2rad(float(argv[4]))
        cx, cy, tx, ty = (float(v) for v in argv[5:9])
        r = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
        ij = (vox[:, :2] - [cx, cy]) @ r.T + [cx + tx, cy + ty]
        svox = np.c_[ij, vox[:, 2], np.ones(len(ij))]
        want = svox @ source.affine.T
        d = np.linalg.norm((got - want)[:, :2], axis=1)
    else:
        raise SystemExit("unknown truth kind " + kind)
    print("%.6f" % d.mean())


def grid(argv):
    t = nib.load(argv[0])
    r = nib.load(argv[1])
    # The target's geometry as either of its header's transforms states it.
    same = any(np.allclose(a, r.affine, atol=1e-4) for a in (t.affine, t.header.get_qform()))
    ok = (t.shape == r.shape and same and r.get_data_dtype() == np.int16
          and np.asarray(r.dataobj).max() > 0)
    print("ok" if ok else "differs: %s %s\n%s\n%s" % (t.shape, r.shape, t.affine, r.affine))


if __name__ == "__main__":
    {"accuracy": accuracy, "grid": grid}[sys.argv[1]](sys.argv[2:])
