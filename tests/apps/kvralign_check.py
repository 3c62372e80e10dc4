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
      target's qform or sform), 16-bit pixels and some non-zero content (a
      2-D target's grid as the library writes a 2-D image: N x M x 1).
  header TARGET IMAGE
      Prints "ok" when IMAGE's header places its voxels exactly as TARGET's
      does: the same qform and sform codes, quaternion, offsets, sform rows
      and voxel sizes, bit for bit; else what differs.
  resampled SOURCE IMAGE VALUES [TARGET]
      IMAGE against SOURCE sampled (linear) at the world positions and times
      IMAGE's header gives its voxels (frame k at toffset + k * pixdim[4], in
      the files' own time unit; a time beyond the source's frames, or a
      position beyond its grid, is outside and holds min(0, source minimum)):
      prints "compared: N", "difference: MEAN MAX" over the voxels that lie at
      least a voxel inside the source (or in the plane of a single slice) or
      beyond its frames, "corners:" and "source_corners:" the world positions
      of the eight outer corners of IMAGE's and SOURCE's voxels and "time:"
      IMAGE's frame spacing and the time of its first frame; with TARGET (a
      NIfTI-1 file) also "target_corners:" those of TARGET's voxels,
      "time_units_match:" 1 when IMAGE states TARGET's time unit (or TARGET
      states none), else 0, and "result_codes:" and "target_codes:" the
      qform and sform codes of IMAGE and TARGET;
      writes IMAGE's values (float64, first index fastest) to the file VALUES.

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
    shape = t.shape + (1,) if len(t.shape) == 2 else t.shape
    ok = (shape == r.shape and same and r.get_data_dtype() == np.int16
          and np.asarray(r.dataobj).max() > 0)
    print("ok" if ok else "differs: %s %s\n%s\n%s" % (t.shape, r.shape, t.affine, r.affine))


def header(argv):
    t = nib.load(argv[0]).header
    r = nib.load(argv[1]).header
    fields = ("qform_code", "sform_code", "quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y",
              "qoffset_z", "srow_x", "srow_y", "srow_z")
    differ = [f for f in fields if np.asarray(t[f]).tobytes() != np.asarray(r[f]).tobytes()]
    if np.asarray(t["pixdim"][:4]).tobytes() != np.asarray(r["pixdim"][:4]).tobytes():
        differ.append("pixdim")
    print("ok" if not differ else "differs: " + " ".join("%s %s %s" % (f, t[f], r[f]) for f in differ))


def frames(img):
    data = np.asarray(img.get_fdata(dtype=np.float64))
    while data.ndim < 3:
        data = data[..., np.newaxis]
    if data.ndim == 3:
        data = data[..., np.newaxis]
    return data.reshape(data.shape[:3] + (-1,))


def resampled(argv):
    src, res = nib.load(argv[0]), nib.load(argv[1])
    s, r = frames(src), frames(res)
    shape = r.shape[:3]
    ijk = np.indices(shape).reshape(3, -1).T.astype(float)
    world = ijk @ res.affine[:3, :3].T + res.affine[:3, 3]
    c = (world - src.affine[:3, 3]) @ np.linalg.inv(src.affine[:3, :3]).T
    n = np.array(s.shape[:3])
    inside = np.ones(len(c), dtype=bool)
    low = np.zeros_like(c, dtype=int)
    frac = np.zeros_like(c)
    for a in range(3):
        if n[a] == 1:
            inside &= np.abs(c[:, a]) < 1e-3
        else:
            inside &= (c[:, a] >= 1) & (c[:, a] <= n[a] - 2)
            low[:, a] = np.clip(np.floor(c[:, a]), 0, n[a] - 2).astype(int)
            frac[:, a] = c[:, a] - low[:, a]
    low, frac = low[inside], frac[inside]
    background = min(0.0, float(s.min()))

    def frame_time(img, k):
        return float(img.header["toffset"]) + k * float(img.header["pixdim"][4])

    def spatial(frame):
        want = np.zeros(len(low))
        for corner in range(8):
            step = np.array([(corner >> a) & 1 for a in range(3)])
            if any(step[a] and n[a] == 1 for a in range(3)):
                continue
            w = np.prod(np.where(step, frac, 1 - frac), axis=1)
            idx = low + step
            want += w * s[idx[:, 0], idx[:, 1], idx[:, 2], frame]
        return want

    diffs = []
    frames_of_source = s.shape[3]
    for t in range(r.shape[3]):
        # The source frame (continuous) at this frame's time.
        if frames_of_source == 1:
            f = 0.0
        else:
            f = (frame_time(res, t) - frame_time(src, 0)) / float(src.header["pixdim"][4])
        if f < -1e-3 or f > frames_of_source - 1 + 1e-3:
            want = np.full(len(low), background)
        else:
            f0 = int(min(max(np.floor(f), 0), frames_of_source - 1))
            f1 = min(f0 + 1, frames_of_source - 1)
            ft = min(max(f - f0, 0.0), 1.0)
            want = (1 - ft) * spatial(f0) + (ft * spatial(f1) if ft > 0 else 0)
        got = r[..., t].reshape(-1, order="C")[inside]
        diffs.append(np.abs(got - want))
    d = np.concatenate(diffs) if diffs else np.zeros(0)
    print("compared: %d" % len(d))
    print("difference: %.6f %.6f" % (d.mean() if len(d) else 0, d.max() if len(d) else 0))
    images = [("corners", res), ("source_corners", src)]
    if len(argv) > 3:
        target = nib.load(argv[3])
        images.append(("target_corners", target))
        unit = target.header.get_xyzt_units()[1]
        print("time_units_match: %d" % (unit == "unknown" or res.header.get_xyzt_units()[1] == unit))
        for key, img in (("result_codes", res), ("target_codes", target)):
            print("%s: %d %d" % (key, int(img.header["qform_code"]), int(img.header["sform_code"])))
    for key, img in images:
        corners = []
        for corner in range(8):
            shape = tuple(img.shape) + (1, 1)
            p = np.array([shape[a] - 0.5 if (corner >> a) & 1 else -0.5 for a in range(3)])
            corners.extend(img.affine[:3, :3] @ p + img.affine[:3, 3])
        print(key + ": " + " ".join("%.6f" % v for v in corners))
    print("time: %.6f %.6f" % (float(res.header["pixdim"][4]), float(res.header["toffset"])))
    with open(argv[2], "wb") as f:
        f.write(np.asarray(res.get_fdata(dtype=np.float64)).tobytes(order="F"))


if __name__ == "__main__":
    {"accuracy": accuracy, "grid": grid, "header": header, "resampled": resampled}[sys.argv[1]](sys.argv[2:])
