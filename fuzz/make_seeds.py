#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into
fuzz/corpus/<target>/ (python3 standard library only)."""
import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def out(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- NIfTI-1 -------------------------------------------------------------

def nifti(dims, datatype, bitpix, voxels, fmt, end="<", slope=1.0, inter=0.0,
          qform=0, sform=0, quat=(0.0, 0.0, 0.0), qoff=(0.0, 0.0, 0.0), qfac=1.0,
          pixdim=(1.0, 1.0, 1.0, 1.0), voxoff=352.0, pad=4,
          srow=(0, 1, 0, 5, -1, 0, 0, 6, 0, 0, 2, 7)):
    h = bytearray(348)
    struct.pack_into(end + "i", h, 0, 348)
    dim = [len(dims)] + list(dims) + [1] * (7 - len(dims))
    struct.pack_into(end + "8h", h, 40, *dim)
    struct.pack_into(end + "hh", h, 70, datatype, bitpix)
    pd = [qfac] + list(pixdim) + [1.0] * 3
    struct.pack_into(end + "8f", h, 76, *pd)
    struct.pack_into(end + "f", h, 108, voxoff)
    struct.pack_into(end + "ff", h, 112, slope, inter)
    struct.pack_into(end + "hh", h, 252, qform, sform)
    struct.pack_into(end + "6f", h, 256, *(list(quat) + list(qoff)))
    struct.pack_into(end + "12f", h, 280, *srow)
    h[344:348] = b"n+1\0"
    body = struct.pack(end + "%d%s" % (len(voxels), fmt), *voxels)
    return bytes(h) + b"\0" * pad + body


def corrupt(data, at, n):
    b = bytearray(data)
    for i in range(at, min(at + n, len(b))):
        b[i] ^= 0xff
    return bytes(b)


n24 = list(range(-12, 12))
out("nifti", "int16_le.nii", nifti((4, 3, 2), 4, 16, n24, "h", qform=1, quat=(0.1, 0.2, 0.3), qoff=(1, 2, 3)))
out("nifti", "int16_le.nii.gz", gzip.compress(nifti((4, 3, 2), 4, 16, n24, "h"), mtime=0))
out("nifti", "float32_be_forms.nii", nifti((3, 2, 2), 16, 32, [x * 0.5 for x in range(12)], "f", end=">",
                                            qform=2, sform=1, qfac=-1.0, slope=2.0, inter=1.0))
out("nifti", "uint8_slope.nii", nifti((2, 2, 2), 2, 8, [0, 1, 2, 128, 200, 255, 7, 9], "B", slope=0.5, inter=-3.0))
out("nifti", "uint16_sform.nii", nifti((2, 3, 1, 1), 512, 16, [0, 40000, 65535, 1, 2, 3], "H", sform=2))
out("nifti", "int32_5d.nii", nifti((2, 2, 1, 2, 2), 8, 32, list(range(-8, 8)), "i"))
out("nifti", "float64.nii", nifti((3, 1, 1), 64, 64, [2.5, -2.5, 1e9], "d", pixdim=(-2.0, 0.0, 3.0, 1.0)))
out("nifti", "int8.nii", nifti((4, 1, 1), 256, 8, [-128, -1, 0, 127], "b"))
# Voxel offsets: inside the header (read from 352), not a multiple of 16, not a number, wrapping.
out("nifti", "vox_offset_0.nii", nifti((2, 2, 1), 4, 16, [1, 2, 3, 4], "h", voxoff=0.0))
out("nifti", "vox_offset_360.nii", nifti((2, 2, 1), 4, 16, [1, 2, 3, 4], "h", voxoff=360.0, pad=12))
out("nifti", "vox_offset_nan.nii", nifti((2, 2, 1), 4, 16, [1, 2, 3, 4], "h", voxoff=float("nan")))
out("nifti", "vox_offset_3e9.nii.gz", gzip.compress(nifti((2, 2, 1), 4, 16, [1, 2, 3, 4], "h", voxoff=3e9), mtime=0))
out("nifti", "type_255.nii", nifti((2, 2, 1), 255, 16, [1, 2, 3, 4], "h"))
out("nifti", "sform_parallel_axes.nii", nifti((2, 2, 1), 4, 16, [1, 2, 3, 4], "h", sform=1,
                                              srow=(1, 2, 0, 5, 0, 0, 0, 6, 0, 0, 2, 7)))
out("nifti", "qform_negative_pixdim.nii", nifti((2, 2, 1), 4, 16, [1, 2, 3, 4], "h", qform=1, quat=(0.0, 0.0, 0.5),
                                                pixdim=(-2.0, 0.0, 3.0, 1.0)))
# Compressed streams: damaged inside, and intact but with a wrong checksum
# (stored blocks of a length that puts the checksum beyond the input the
# voxel read takes in).
noise = [((i * 40503) % 65536) - 32768 for i in range(59 * 43 * 8)]
gz_noise = gzip.compress(nifti((59, 43, 8), 4, 16, noise, "h"), mtime=0)
out("nifti", "corrupt_stream.nii.gz", corrupt(gz_noise, len(gz_noise) // 2, 8))
stored = gzip.compress(nifti((59, 43, 8), 4, 16, noise, "h"), compresslevel=0, mtime=0)
out("nifti", "wrong_checksum.nii.gz", corrupt(stored, len(stored) - 8, 1))
# One extension of about 2 GB announced up to the voxels, 64 bytes of it present.
huge = bytearray(nifti((24, 20, 16), 4, 16, [0] * 32, "h", voxoff=2147483520.0))
huge[348] = 1
struct.pack_into("<ii", huge, 352, 2147483520 - 352, 6)
out("nifti", "huge_extension.nii.gz", gzip.compress(bytes(huge), mtime=0))
out("nifti", "sform_1e30.nii", nifti((2, 2, 2), 4, 16, list(range(8)), "h", sform=1,
                                     srow=(1, 0, 0, 1e30, 0, 1, 0, 1e30, 0, 0, 1, 1e30)))


# ---- GIPL ----------------------------------------------------------------

def gipl(sizes, code, pixels, fmt, end=">", spacing=(1.0, 1.0, 1.0, 1.0), m=(0.0,) * 12,
         origin=(0.0, 0.0, 0.0, 0.0), orient=0, flag=815, magic=719555000):
    h = bytearray(256)
    struct.pack_into(end + "4H", h, 0, *sizes)
    struct.pack_into(end + "H", h, 8, code)
    struct.pack_into(end + "4f", h, 10, *spacing)
    struct.pack_into(end + "12f", h, 106, *m)
    struct.pack_into(end + "h", h, 186, orient)
    struct.pack_into(end + "4d", h, 204, *origin)
    struct.pack_into(end + "i", h, 244, flag)
    struct.pack_into(end + "I", h, 252, magic)
    return bytes(h) + struct.pack(end + "%d%s" % (len(pixels), fmt), *pixels)


rot = (0.0, 1.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
full = (-1.0, 0.0, 0.0, 7.0, 0.0, 2.0, 0.0, 8.0, 0.0, 0.0, 3.0, 9.0)
out("gipl", "short_be_rotation.gipl", gipl((4, 3, 2, 1), 15, n24, "h", m=rot, origin=(10, 20, 30, 0)))
out("gipl", "float_le_matrix.gipl", gipl((3, 2, 2, 1), 64, [x * 0.25 for x in range(12)], "f", end="<", m=full,
                                          magic=4026526128))
out("gipl", "short_4d.gipl", gipl((2, 2, 1, 3), 15, list(range(12)), "h", spacing=(1.0, 2.0, 0.0, -1.0)))
out("gipl", "ushort.gipl", gipl((3, 1, 1, 1), 16, [0, 40000, 65535], "H"))
out("gipl", "int_le.gipl", gipl((2, 2, 1, 1), 32, [-7, 123456789, 0, 1], "i", end="<"))
out("gipl", "parallel_axes.gipl", gipl((2, 2, 2, 1), 15, list(range(8)), "h",
                                       m=(1.0, 2.0, 0.0, 5.0, 1.0, 2.0, 0.0, 6.0, 0.0, 0.0, 1.0, 7.0)))
out("gipl", "two_axes_1e8.gipl", gipl((4, 4, 4, 1), 15, list(range(64)), "h",
                                       m=(1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
                                       origin=(1e8, 1e8, 1e8, 0)))
out("gipl", "full_matrix_1e30.gipl", gipl((4, 4, 4, 1), 15, list(range(64)), "h",
                                          m=(1.0, 0.0, 0.0, 1e30, 0.0, 1.0, 0.0, 1e30, 0.0, 0.0, 1.0, 1e30)))
out("gipl", "subnormal_spacing.gipl", gipl((2, 2, 2, 1), 15, list(range(8)), "h", spacing=(1.0, 1e-40, 1.0, 1.0)))


# ---- Analyze 7.5 (header followed by the pixel file) -----------------------

def analyze(dims, datatype, pixels, fmt, end="<", pixdim=(1.0, 1.0, 1.0, 1.0)):
    h = bytearray(348)
    struct.pack_into(end + "i", h, 0, 348)
    struct.pack_into(end + "5h", h, 40, 4, *dims)
    struct.pack_into(end + "h", h, 70, datatype)
    struct.pack_into(end + "4f", h, 80, *pixdim)
    return bytes(h) + struct.pack(end + "%d%s" % (len(pixels), fmt), *pixels)


out("analyze", "short_le.bin", analyze((3, 2, 1, 1), 4, [1, 2, 3, 4, 5, 6], "h", pixdim=(2.0, 2.0, 3.0, 1.0)))
out("analyze", "float_be.bin", analyze((2, 2, 2, 1), 16, [x * 1.5 for x in range(8)], "f", end=">"))
out("analyze", "ushort_4d.bin", analyze((2, 1, 1, 3), 512, [0, 40000, 65535, 1, 2, 3], "H", pixdim=(0.0, -1.0, 1.0, 2.0)))
out("analyze", "int_le.bin", analyze((2, 2, 1, 1), 8, [-5, 5, 100000, 0], "i"))
out("analyze", "subnormal_pixdim.bin", analyze((2, 2, 1, 1), 4, [1, 2, 3, 4], "h", pixdim=(1e-40, 1.0, 1.0, 1.0)))


# ---- affine text files -----------------------------------------------------

def affine(dim, centre, rotation, scaling, translation, skews=(0.0,) * 6, matrix=None, one=1):
    t = "#dimension#\n%d\n#one to one#\n%d\n" % (dim, one)
    row = lambda v: "".join("%f\t" % x for x in v) + "\n"
    t += "#rotation center#\n" + row(centre) + "#rotation angle#\n" + row(rotation)
    t += "#scaling#\n" + row(scaling) + "#translation#\n" + row(translation)
    planes = ("x-y and y-x", "y-z and z-y", "z-x and x-z")
    for k in range(3):
        t += "#skew in %s plane#\n%f\n%f\n" % (planes[k], skews[2 * k], skews[2 * k + 1])
    if matrix is not None:
        t += "#matrix#\n" + "".join(row(matrix[4 * r:4 * r + 4]) for r in range(4))
    return t.encode()


ident = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
out("affine_text", "rigid3d.AFF", affine(3, (1, -2, 0.5), (2, -1, 3), (1, 1, 1), (1.5, -0.5, 0.25), matrix=ident))
out("affine_text", "skewed3d.AFF", affine(3, (0, 0, 0), (0, 0, 0), (1.1, 0.9, 1.2), (3, 4, 5), skews=(1, -2, 0.5, 0, 3, 1)))
out("affine_text", "plane2d.AFF", affine(2, (1.5, -2), (30,), (1, 2), (3, 4), matrix=ident, one=0))
out("affine_text", "time4d.AFF", affine(4, (0, 0, 0, 0), (1, 2, 3, 4), (1, 1, 1, 2), (0, 0, 0, 1)))
out("affine_text", "comments.AFF", b"% header\n3 # dimension\n1\n\n0 0 0\n5 ? angle\n1 1 1\n0 0 0\n0\n0\n0\n0\n0\n0\n")


# ---- plain matrix files ----------------------------------------------------

out("matrix_text", "rows3.mat", b"1.01 0.02 0 1.5\n-0.02 0.99 0.01 -0.75\n0 -0.01 1 0.25\n")
out("matrix_text", "rows4_tabs.mat", b"#matrix#\n-1\t0\t0\t7\t\n0\t2\t0\t8\t\n0\t0\t3\t9\t\n0\t0\t0\t1\t\n")
out("matrix_text", "comments.mat", b"% from a scanner\n\n0 1 0 10 # row 0\n-1 0 0 -5\n0 0 1 0 ? last\n")


# ---- the factory's dispatch: one selector byte, then the file --------------
# selector bits 0-2: extension written (AFF MTX mat matrix MAT Aff txt mtx;
# with bit 6: affs AFFS Affs aFFs affs AFFS aff affs); bits 3-4: object held
# (none, 3-D affine, matrix, 2-D affine; bit 7: a local-affines object); bit 5:
# ask for stem.AFF (the name fallback).

rigid = affine(3, (1, -2, 0.5), (2, -1, 3), (1, 1, 1), (1.5, -0.5, 0.25))
out("transform_file", "aff_none", bytes([0]) + rigid)
out("transform_file", "mtx_matrix", bytes([1 | 2 << 3]) + rigid)
out("transform_file", "mat_affine", bytes([2 | 1 << 3]) + b"1 0 0 1\n0 1 0 2\n0 0 1 3\n")
out("transform_file", "matrix_none", bytes([3]) + b"0 1 0 0\n-1 0 0 0\n0 0 1 0\n0 0 0 1\n")
out("transform_file", "fallback_mtx", bytes([1 | 32 | 3 << 3]) + affine(2, (0, 0), (10,), (1, 1), (2, 2)))


# ---- free-form deformation text (also read as a 4-D image) ------------------

def ffd(dim, sizes, spacings, offsets, quat=(1, 0.1, -0.2, 0.05, -30, 12, 4), end=b"\n"):
    t = "#dimension#\n%d\n#one to one#\n1\n#control grid size#\n" % dim
    t += "".join("%d\n" % n for n in sizes) + "#control grid spacing#\n"
    t += "".join("%15f\n" % s for s in spacings) + "#offsets of the control points#\n"
    per_row = sizes[0] * dim
    rows = [offsets[i:i + per_row] for i in range(0, len(offsets), per_row)]
    t += "\n".join(" ".join("%f" % v for v in r) + "\t" for r in rows)
    t = t.encode() + end
    if quat is not None:
        t += b"\n#quaternion qf,qb,qc,qd,qx,qy,qz#\n" + ("\t".join("%f" % q for q in quat) + "\n").encode()
    return t


out("ffd_text", "grid3d.FFD", ffd(3, (3, 2, 2), (7.5, 5, 9), [0.25 * (i % 9) - 1 for i in range(36)]))
out("ffd_text", "grid2d.FFD", ffd(2, (4, 3), (4, 6.5), [0.5 * (i % 5) - 1 for i in range(24)]))
out("ffd_text", "no_orientation.FFD", ffd(2, (2, 1), (3, 3), [1, 2, 3, 4], quat=None, end=b""))
out("ffd_text", "zero_quaternion.FFD", ffd(2, (2, 1), (3, 3), [1, 2, 3, 4], quat=None))
out("ffd_text", "grid4d.FFD", ffd(4, (2, 2, 1, 2), (1, 1, 1, 1), [0.1 * i for i in range(32)]))
out("ffd_text", "comments.FFD", b"% grid\n3 # dimension\n1\n2\n1\n1\n#\n10\n10\n10\n1 2 3 4 5 6 ? row\n\n1 0 0 0 0 0 0\n")
out("ffd_text", "image4d.nii", nifti((2, 3, 1, 3), 16, 32, [0.1 * i for i in range(18)], "f", qform=1,
                                     quat=(0.1, 0.0, 0.2), qoff=(5, -5, 2), pixdim=(2.0, 3.0, 4.0, 1.0)))
out("ffd_text", "image4d_2c.nii.gz", gzip.compress(nifti((3, 2, 1, 2), 16, 32, [0.5 * i for i in range(12)], "f"),
                                                  mtime=0))


# ---- displacement-field text (component images written beside it) ----------

def fld(dim, names, one=1):
    t = "#dimension#\n%d\n#one to one#\n%d\n" % (dim, one)
    for axis, name in zip("xyzt", names):
        t += "\n#transformation fields in dimension %s#\n%s\n" % (axis, name)
    return t.encode()


out("field_text", "beside.FLD", fld(3, ("fx_x.nii.gz", "fx_y.nii.gz", "fx_z.nii.gz")))
out("field_text", "elsewhere.FLD", fld(3, ("/gone/fx_x.nii.gz", "/gone/fx_y.nii.gz", "/gone/fx_z.nii.gz")))
out("field_text", "own_name.FLD", fld(3, ("", "", "")))
out("field_text", "plane.FLD", fld(2, ("p_x.nii.gz", "p_y.nii.gz")))
out("field_text", "other_grid.FLD", fld(3, ("fx_x.nii.gz", "odd_y.nii.gz", "fx_z.nii.gz")))
out("field_text", "four.FLD", fld(4, ("fx_x.nii.gz", "fx_y.nii.gz", "fx_z.nii.gz", "fx_x.nii.gz")))
out("field_text", "dimension5.FLD", fld(5, ("a", "b", "c", "d")))
out("field_text", "comments.FLD", b"% field\n3 # dimension\n1\nfx_x.nii.gz # x\nfx_y.nii.gz ? y\n\nfx_z.nii.gz\n")
# ---- several and local affines ---------------------------------------------
# Texts as the library writes them: the global affine, the count, each local
# after its region line, then (local affines) the ROI corners and the region
# file names.

def several(dim, locals_, roi=None, names=None):
    t = affine(dim, (1, 2, 3)[:dim], (5,) if dim == 2 else (1, -2, 3), (1.1, 0.9, 1)[:dim], (2, -1, 0.5)[:dim],
               matrix=ident)
    t += b"# No. of Local Affine Transformations #\n %d \n" % len(locals_)
    for i, a in enumerate(locals_):
        t += b"# %dth region #\n" % i + a
    if roi is not None:
        t += b"# Corner coordinates x y z t, from#\n" + b"".join(b" %f\n" % v for v in roi[:4])
        t += b"# Corner coordinates x y z t, to#\n" + b"".join(b" %f\n" % v for v in roi[4:7]) + b" %f \n" % roi[7]
    if names is not None:
        t += b"# No. of Local Region File Names #\n %d \n" % len(names)
        for i, n in enumerate(names):
            t += b"# %dth region file name #\n" % i + n.encode() + b"\n"
    return t


loc3 = [affine(3, (0, 0, 0), (0, 0, k), (1, 1, 1), (k, 0, -k), matrix=ident) for k in range(3)]
loc2 = [affine(2, (4, 5), (10 * k,), (1, 1.2), (k, 1), skews=(1, 0, 0, 0, 0, 0), matrix=ident) for k in range(3)]
far = (-1e20, -1e20, -1e20, 0, 1e20, 1e20, 1e20, 0)
out("local_affines_text", "several0", several(3, []))
out("local_affines_text", "several3", several(3, loc3))
out("local_affines_text", "local1_roi", several(3, loc3[:1], roi=(-10, -5, 0, 0, 40, 30, 20, 0)))
out("local_affines_text", "local3_names", several(3, loc3, roi=far, names=["r0.nii.gz", "/d/r1.gipl", "r2.nii"]))
out("local_affines_text", "plane2_names", several(2, loc2[:2], roi=(0, 0, 0, 0, 8, 6, 0, 0), names=["a.nii", "b.nii"]))
out("local_affines_text", "count257", several(3, loc3[:1]).replace(b"\n 1 \n", b"\n 257 \n"))
out("local_affines_text", "cut_local", several(3, loc3)[:-90])
out("local_affines_text", "cut_names", several(3, loc3[:2], roi=far, names=["r0.nii", "r1.nii"])[:-8])

# Several/local affines through the dispatch: selector bit 6 picks the
# extensions of the second table (affs AFFS Affs ...), bit 7 holds a
# local-affines object.
out("transform_file", "affs_none", bytes([64]) + several(3, loc3[:2], roi=far))
out("transform_file", "affs_held_local", bytes([64 | 1 | 128]) + several(2, loc2, names=["x.nii"] * 3))
out("transform_file", "affs_held_affine", bytes([64 | 1 << 3]) + several(3, []))


# ---- the kvralign command line: one argument per line ----------------------
# The names below are the small files the target writes at start-up.

def args(*a):
    return ("\n".join(a) + "\n").encode()


out("kvralign", "nii_pair", args("-target", "t.nii", "-source", "s.nii.gz"))
out("kvralign", "gipl_masks_cc", args("-target", "t.gipl", "-source", "s.gipl", "-maskt", "m.gipl", "-maskr", "m.nii",
                                      "-masktdi", "2", "-cc"))
out("kvralign", "pre_file_mi", args("-target", "t.nii", "-source", "s.gipl", "-pre", "0", "p.AFF", "-MI", "2", "1",
                                    "32", "-MIIB", "5", "0", "900"))
out("kvralign", "pre_matrix_ssd", args("-target", "t.nii", "-source", "s.nii.gz", "-pre", "0", "p.mat", "-ssd",
                                       "-smootht", "2", "-smoothr", "-1", "-notsaveimage"))
out("kvralign", "levels_roi", args("-target", "t.gipl", "-source", "s.nii.gz", "-Reg", "2", "-steps", "3", "1",
                                   "-sub", "-2", "-2", "-2", "-length", "0.5", "0.1", "-roi", "1", "1", "1", "-ROI",
                                   "9", "8", "6", "-pre", "2"))
out("kvralign", "extra_pairs", args("-target", "t.nii", "-source", "s.nii.gz", "-mimg", "1", "t.gipl", "s.gipl",
                                    "0.5", "-mimgmetric", "1", "cc", "-mimgmaskt", "1", "m.nii", "-mimgmaskr", "-1",
                                    "m.gipl", "-pre", "3", "-linesearch", "-1", "-regular", "2"))
out("kvralign", "plane2d", args("-target", "t2.nii", "-source", "s2.nii", "-maskt", "m2.nii", "-pre", "0",
                                "p.MTX", "-v", "1"))
out("kvralign", "mismatch4d", args("-target", "t4.nii", "-source", "s.nii.gz", "-pre", "0", "p.matrix"))
out("kvralign", "line1d_centres", args("-target", "t1.nii", "-source", "t1.nii", "-pre", "3"))
out("kvralign", "constant_voxel_cc", args("-target", "c.nii", "-source", "v.nii", "-cc"))


# ---- kvr::reg_option, the generic front end: one argument per line ---------
# The names are the files the target writes at start-up (those of kvralign and
# the detection results t.cb4, s.cb4 and the unreadable b.cb4).

PAIR = ("-target", "t.nii", "-source", "s.nii.gz")
out("reg_option", "pair_defaults", args(*PAIR))
out("reg_option", "affine_masks_cc", args("-aff", "-target", "t.gipl", "-source", "s.gipl", "-maskt", "m.gipl",
                                          "-maskr", "m.nii", "-masktdi", "2", "-maskrdi", "3", "-cc"))
out("reg_option", "pre_file_composed", args("-scale", "-target", "t.nii", "-source", "s.gipl", "-pre", "0", "p.AFF",
                                             "-pre", "t", "5", "0", "0", "-pre", "s", "2", "1", "1", "-pre", "r", "0",
                                             "0", "10", "-MI", "2", "1", "32", "-MIIB", "5", "0", "900"))
out("reg_option", "pre_matrix_ssd", args(*PAIR, "-pre", "0", "p.mat", "-ssd", "-smootht", "2", "-smoothr", "-1",
                                         "-notsaveimage"))
out("reg_option", "cbplus4_skew", args(*PAIR, "-pre", "cbplus4", "t.cb4", "s.cb4", "-skew"))
out("reg_option", "cbplus4_unreadable", args(*PAIR, "-pre", "cbplus4", "b.cb4", "s.cb4"))
out("reg_option", "levels_roi", args("-target", "t.gipl", "-source", "s.nii.gz", "-Reg", "2", "-steps", "3", "1",
                                     "-sub", "-2", "-2", "-2", "-length", "0.5", "0.1", "-roi", "1", "1", "1", "-ROI",
                                     "9", "8", "6", "-pre", "22"))
out("reg_option", "extra_pair_cc", args(*PAIR, "-mimg", "1", "t.gipl", "s.gipl", "0.5", "-cc", "-pre", "150",
                                        "-linesearch", "1", "-regular", "2"))
out("reg_option", "plane2d_steps", args("-aff", "-target", "t2.nii", "-source", "s2.nii", "-maskt", "m2.nii", "-pre",
                                        "0", "p.MTX", "-dt", "2", "3", "-ds", "2", "-dr", "1", "-dk", "2"))
out("reg_option", "mismatch4d", args("-target", "t4.nii", "-source", "s.nii.gz", "-pre", "0", "p.matrix"))
out("reg_option", "value_line", args(*PAIR, "-nmi", "-value", "tag"))
out("reg_option", "midresult_rms", args(*PAIR, "-rms", "-midresult", "0"))
out("reg_option", "ffd_refused", args("-ffd", *PAIR, "-diffeom", "1", "-regridding", "4", "4", "4"))
out("reg_option", "localmatrix_refused", args("-localmatrix", *PAIR, "-savelocalaffines", "-ffdmultislice"))
out("reg_option", "phase_mask", args(*PAIR, "-phase", "2", "1", "2", "1", "mask"))
out("reg_option", "je_mmi_volumes", args(*PAIR, "-mmi", "0.5", "0.2", "-vpref", "0.1", "m.nii", "2", "-vptest",
                                         "0.1", "m.gipl", "2", "-JE", "16"))
out("reg_option", "volumes_mi", args(*PAIR, "-fdmi", "-vpref", "0.1", "m.nii", "2", "-computeinverse"))
out("reg_option", "multislice_extent", args("-multislice", "-target", "t.nii", "-source", "s.gipl",
                                            "-scaleimagesize", "1", "1", "1", "-pre", "3", "-dim", "2"))
out("reg_option", "no_target", args("-source", "s.nii.gz", "-aff"))
out("reg_option", "capacities", args(*PAIR, "-MIIB", "9", "-Reg", "25", "-mimg", "10"))
out("reg_option", "line1d_centres", args("-target", "t1.nii", "-source", "t1.nii", "-pre", "3"))
out("reg_option", "constant_voxel_cc", args("-target", "c.nii", "-source", "v.nii", "-cc"))
out("reg_option", "midresult_cubic_4d", args("-target", "t4.nii", "-source", "t4.nii", "-midresult", "3"))
out("reg_option", "dilation_past_int", args(*PAIR, "-maskr", "m.nii", "-maskrdi", "1e30", "-maskt", "m.gipl",
                                            "-masktdi", "1e30"))


# ---- "CBPLUS4" detection results -------------------------------------------

POINTS = ["12.5 -3 40", "12.5 -3 10", "2 0 25", "44 1.5 25", "20 -20 26", "21 30 24"]

out("cbplus4", "plain", ("CBPLUS4\n" + "\n".join(POINTS) + "\n").encode())
out("cbplus4", "comments_no_final_lf", ("# detector output\n\n  CBPLUS4  % type\n" +
                                        "\n".join(p + " extra 7 # note" for p in POINTS)).encode())
out("cbplus4", "lower_case_type", ("cbplus4\n" + "\n".join(POINTS) + "\n").encode())
out("cbplus4", "five_points", ("CBPLUS4\n" + "\n".join(POINTS[:5]) + "\n").encode())
out("cbplus4", "two_numbers", ("CBPLUS4\n" + "\n".join(POINTS[:3]) + "\n1 2\n" + "\n".join(POINTS[4:]) + "\n").encode())
out("cbplus4", "far_point", ("CBPLUS4\n" + "\n".join(POINTS[:5]) + "\n3e37 -3e37 1e30\n").encode())
out("cbplus4", "long_line", ("CBPLUS4\n" + "\n".join(POINTS[:4]) + "\n1 2 3 #" + "x" * 1100 + "\n" +
                             "\n".join(POINTS[4:]) + "\n").encode())
