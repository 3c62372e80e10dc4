#!/usr/bin/python3
"""Two builds on one seeded set of image pairs of every kind, with known maps: what got worse.

usage: pair_regressions.py --old BUILD --new BUILD [--seed N] [--jobs N] [--csv FILE] [--keep DIR]
                           [--only REGEX] [--kind KIND[,KIND...] | --kind new] [--list] [--tol-px P]
                           [--tol-rel R] [--fault-px P]
                           [--no-reg-option]

BUILD is a Release build folder (it holds apps/kvralign/kvralign and, for the rows of the generic
front end, examples/library/kvr_example_reg_option) or the kvralign program itself (reg_option is
then looked for in the build folder it lies in). The pairs are made at run time, once, from
../shared/data (the brain2d slices, 221 x 257 pixels of 1 mm, and the head3d volume), so both
builds register the same files. Each source shows the target's content moved by a known map: a
seeded rigid or affine map within what the README's 2-D line captures (up to 10 degrees and 15
pixels, scaled with the pixel size; in-plane for slices), the target a T1 slice and the source the
aligned proton-density slice resampled (linearly) through the map, or for slabs and volumes the
head resampled through it. The known map from target world to source world (4 x 4) follows from
how each file was laid out:

  placed   slices placed in the world (axial with a real header: origin (-245, -276, 124),
           pixdim[3] 1.85; coronal, sagittal, oblique) and stored N x M x 1, 1 x N x M, N x 1 x M
           or 2-D, along +x, along -x, LPS (-x, -y) or turned 90 degrees at the same world
           positions; pairs stored alike and mixed, both roles; headers turned by 20 degrees or
           mirrored. They relate by their headers.
  picture  a picture (a 2-D file with an identity header up to its pixel size, its first pixel at
           the origin) made in a placed slice's pixel order, beside that slice, both roles; the
           slice's header turned 0, 20, 90, 180, 270 degrees in its plane or mirrored (along -x,
           along -y), in every plane and storage; the picture's pixel size the slice's, 1 mm
           beside a 1.5 mm or a 0.6 mm slice (the slice's pixel count: a picture of 1 mm pixels,
           which its content tells from an export of the slice), half and twice the pixel count (centred, its header's pixel
           size). They relate in pixel order (pixel (i, j) of the picture over pixel (i, j) of the
           slice), on the picture's own pixel size, centres together.
  files2d  2-D files with and without a placement: two pictures, a 2-D file at z = 5 mm or at an
           origin off (0, 0) beside a picture (a placed slice: pixel order), two 2-D files with
           real headers (by their headers).
  slab     slabs of 3, 4 and 5 slices of the head (axial 245 x 245 at 0.94 mm with 5 mm slices,
           sagittal 3 x 115 x 115, oblique, on the head's own axes) as the source beside their
           middle slice.
  mask     target masks (-maskt, -masktdi 5): a 2-D slice with a mask stored N x M x 1 and the
           reverse, a placed mask on a 2 mm grid beside a 2-D slice, a picture with a plain mask.
  gipl     slices and the head volume written as GIPL files (this script's writer: big-endian,
           the full orientation matrix).
  section  pictures of 3 mm down to 0.002 mm pixels (every header scaled by k from the 1 mm pair),
           with the README's 2-D line as given and with its mm values (-sub, the first -length,
           -masktdi) scaled by k; a section stored in micrometres (pixdim 5, xyzt_units micron).
  volume   the head pair of ../shared/data (its known map), the target also stored LPS; also through
           reg_option with docs/library.md's head line (examples/library/register_head.cpp's).
  picstore the pichdr pictures of the identity, codes 0 and ITK's header stored N x M x 1, and as GIPL
           files without an orientation matrix, beside every layout of pichdr, both roles (kvralign's
           full line, -Reg 0 in both front ends): in pixel order as the 2-D pictures.
  pichdr   pictures however files write "no placement" (picture_header): the identity up to the
           pixel size; both form codes 0 (nibabel's Nifti1Image(a, None), placed as the library
           places such a file); x and y negated, origin 0 (ITK-based converters); x or y alone
           negated; pixel sizes 0.5 and 2 mm (the slice's extent); the origin 1e-6 mm off; the axes
           turned 1e-7 rad; the first pixel's centre half a pixel from the origin. Each beside every
           slice layout: the README's target examples/brain2d/t1_border20.nii.gz, and the axial slice
           along +x, along -x, LPS and turned 90 degrees, the coronal and the sagittal slice, stored
           2-D, N x M x 1 and 1 x N x M; both roles, each with a ~reg0 row in both front ends and
           reg_option's full run on three layouts per header. Known map: pixel order, as picture's.
           A 2-D file of identity axes at the origin (10, -20, 0) beside a coronal slice stays placed:
           to be refused (with a line naming its placement).
  colour   colour pictures (N x M x 3 and 3 x N x M, 8 bits) of 0.5 and 0.02 mm pixels, and of unit
           pixels 1e-6 mm off the origin, beside an axial slice and beside a picture, both roles,
           both front ends: to be refused with a line naming a colour picture.
  start    starts read from files (-pre 0 FILE): the known map written as a plain matrix, given with
           -Reg 0 (~truth-reg0: the written map is the file's) and as the start of the full line
           (~truth-full), for every layout of pichdr beside its identity-header picture (both roles)
           and for the placed and slab pairs (-Reg 0); each front end's own result of a pichdr row
           given back the same ways (~own-reg0, ~own-full), the image of ~own-reg0 compared byte for
           byte with the first run's.
  roundtrip  the README 3-D line's result as affine text and as a plain matrix (the target also
           stored LPS), and reg_option's with the head line, given back with -pre 0 FILE -Reg 0:
           the written image is to be the first, byte for byte (the voxels that differ counted).

The later kinds (--kind new runs only them; each row says what a sound run does):
  nopl     single slices with no placement stored N x M x 1, 1 x N x M (the two axes of more than one
           pixel in order) and N x 1 x M under the headers of pichdr written over the stored axes
           (identity, codes 0 as the library places them, ITK's x and y negated, y negated, 2 mm
           pixels, 1e-6 mm and 1e-7 rad of noise, the first pixel half a pixel off), and GIPL files
           N x M x 1 with an all-zero matrix (1 and 2 mm), beside the README target, an axial slice
           stored N x M x 1 along -x, one stored 2-D turned 90 degrees and a coronal slice N x 1 x M,
           both roles: pixel order, -Reg 0 exact (kvralign; reg_option for N x M x 1), the README line
           within a pixel (beside the README target; codes 0 and ITK beside the -x slice). Refused: a
           fault, but for 1 x N x M and N x 1 x M files a refusal whose line says how to make a picture.
  sidepix  pictures of codes 0 stored N x M x 1, 1 x N x M and N x 1 x M beside an axial slice of 0.9 mm
           and a coronal one of 1.5 mm pixels of the same count, both roles, -Reg 0 in both front ends:
           each the slice's export, in pixel order on the slice's pixel size (exact).
  pastbound  2-D and N x M x 1 files just past the bound (first pixel (0.5 + 1e-4) pixel from the
           origin, at (1, 1) mm, x and y transposed) in the pixel order of a slice in the same plane
           (z = 0) stored along -x, LPS or turned 90 degrees: taken as placed, by the headers; a run is
           to warn that it was taken as placed (or be refused saying so): silent is a fault.
  thinslab slices stacked with no placement, 221 x 257 x 3 of diag(1, 1, 3) and x 4 of diag(1, 1, 5),
           identity, codes 0 (pixdim 1, 1, dz) or ITK's header, beside the README target or a slice,
           both roles and front ends: to register in pixel order within a pixel (the part along the
           source's third axis left out); colour pictures of equal spacings (N x M x 3, codes 0,
           3 x N x M) and RGB24 files (datatype 128, 2-D and N x M x 1): to be refused naming colour.
  twostart -pre 0 FILE with -pre 2 or -pre 3 on one line, either order (the README 2-D pair and the
           head, both front ends): to be refused naming both.
  farstart the head's source (or target) re-saved with its grid's centre at the origin, or with codes
           0 (the head then also turned: y and z of its header swapped), and the Analyze pair of
           ../shared/data converted as kvralign's refusal of it says (turned alike): near the known
           map, or a line naming -pre 2 or -pre 3; ~advice runs the start named: near the map, or a
           line saying the images still lie apart.
  part     the head's source (or target) cut to a third or a half along each axis, placed as in the
           whole, beside the whole with -pre 3 or -pre 2 before the README's 3-D line and -pre 3 before
           reg_option's head line: near the known map over the part (a slab of a third refused by
           reg_option as such is as good as a run).
  fine     sections of 0.1 to 0.01 mm pixels under the README's 2-D line and its mask line as given:
           near the map, or refused or warned with values to run (-sub, -length, -MI); ~advice runs
           those values: near the map, or a line saying it cannot.
  tilt     the known map tilted 1, 3 and 10 degrees out of the target's plane about an axis through
           its centre, with -pre 0 FILE -Reg 0 and as the full line's start, both front ends (the README
           pair, an axial pair, a picture beside a slice turned 90 degrees): on the plane with a
           warning naming it, within a pixel.
  slabadv  slabs of 3 to 12 slices of 1 to 3 mm through the head, tilted 0, 30 and 60 degrees, as the
           source beside the head on 2 mm voxels (README 3-D line) and beside the head as given (3, 4,
           11 and 12 slices, 0 and 30 degrees, through the centre and 20 mm off), and a slice target
           turned 0 to 60 degrees against slabs of 3 to 12 slices of 1 to 3 mm (README 2-D line):
           near the map or a line with values to run, or saying it cannot; ~advice runs the values
           given: near the map, or a line saying it cannot.

Each pair runs through both builds' kvralign with the README's 2-D line (slices) or 3-D line
(volumes); pairs marked so also through kvr_example_reg_option -aff with docs/library.md's slice
schedule; "reg0" rows register a copy of the pair with no move (the source shows the target's content
where the relation puts it) with -pre 1 -Reg 0: the relation of the two images alone, no search.
A row started from another row's result runs after it in the same build (--only brings that row
along). Every run has one thread (OMP_NUM_THREADS=1); --jobs N runs N at once (default 4).

The error of a result is the mean distance between where the known and the found map send the
target's foreground (pixels above a tenth of its largest value), in mm and in source pixels (the
distance taken into the source's pixel axes). It lists every row that got WORSE (new error beyond
the old by more than --tol-px pixels, default 0.05, and by more than --tol-rel, default 0.2 (20 %)),
NEWLY REFUSED (status 0 before, not now), NEWLY ACCEPTED and NEWLY WARNED (a `warning: ` line whose
text, numbers aside, the old build did not print), the FAULTS of the new build, then counts per kind
and one count line. A fault is a run that misses its row's own expectation, whatever the other
build did: "accepted" (status 0 where the row is to be refused), "wording" (refused without the line
the row asks for), "refused" (a pichdr, start or roundtrip row refused), "start" (-pre 0 FILE -Reg 0
writing a map more than 0.01 source pixel from the file's), "image" (an image given back not the
first, byte for byte), "off" (status 0 and more than --fault-px source pixels from the known map,
default 1; a ~reg0 row more than 0.01). --csv FILE writes every row: statuses, errors, faults,
warning and error lines of both builds, the distance to the start, the voxels that differ. It exits
with 1 when it lists a row as worse, newly refused or newly warned, or the new build has a fault the
old had not, else 0. --list prints the rows and makes nothing; --only REGEX keeps the rows whose name
it finds; --kind keeps the rows of those kinds (new: the later kinds); --keep DIR keeps the files.
Later faults: "silent" (status 0 without the warning the row asks for), and "off" and "wording" as
the row's `advise` says (see Row).

Needs python3-nibabel and python3-numpy; uses unseen_pairs.py beside it (and through it
../shared/bench/peer_compare.py). Run with /usr/bin/python3.
"""
import argparse, csv, os, re, shlex, struct, subprocess, sys, tempfile, time, zlib
from concurrent.futures import ThreadPoolExecutor
import numpy as np, nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(os.path.dirname(ROOT), 'shared', 'data')
sys.path.insert(0, HERE)
import unseen_pairs as up  # noqa: E402  (OPTS_2D, OPTS_3D, rotation, affine_about, shear, sample_linear)

OPTS_2D = up.OPTS_2D
OPTS_3D = up.OPTS_3D
# docs/library.md's schedule for slices, kvr::reg_option -aff.
REG_2D = ('-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 '
          '-steps 20 -150 100 50 50 -length 0.5 1.5 0.8 0.5 0.2 -linesearch 1 -regular 1 1 1 2 2 '
          '-smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 -MI 1 2 32')
# docs/library.md's head line (examples/library/register_head.cpp), kvr::reg_option -aff.
REG_3D = '-Reg 2 -sub 10 10 10 -sub 6 6 6 -steps 10 8 -length 0.5 1 -linesearch 1'
REG0 = '-pre 1 -Reg 0'       # kvralign: the identity start in the images' relation, no level
REG0_OPTION = '-Reg 0'       # reg_option: its default start, the identity about the target's centre
REG0_FAULT_PX = 0.01          # source pixels: a -Reg 0 row further from its known map is a fault
MASK_DILATION = 5.0          # mm, the README's mask example

N0, N1 = 221, 257            # the brain2d slices
CENTRE = np.array([(N0 - 1) / 2.0, (N1 - 1) / 2.0])


# ---------------------------------------------------------------------------------------------
# Geometry: every file is a grid of "squeezed" indices (i, j, k) (k the slice axis of a slice, of
# size 1) with two 4 x 4 maps: A, squeezed index -> world (mm), and K, squeezed index -> content
# coordinates (the pixel coordinates of the brain2d slices, or the world of the head volume). A
# source shows the content moved by m (content -> content): at index v it holds C(m^-1 K v). The
# known map from target world to source world is then A_s K_s^-1 m K_t A_t^-1.

def translate(t):
    T = np.eye(4)
    T[:3, 3] = t
    return T


def diag4(a, b, c):
    return np.diag([float(a), float(b), float(c), 1.0])


def about(centre2, linear3):
    """The content map u -> L (u - c) + c in the plane (c the in-plane centre, z kept)."""
    c = np.r_[centre2, 0.0]
    return translate(c) @ _lin(linear3) @ translate(-c)


def _lin(L):
    M = np.eye(4)
    M[:3, :3] = L
    return M


def rot_z(degrees):
    return up.rotation((0, 0, 1), degrees)


def storage_K(kind, n0=N0, n1=N1):
    """(K, squeezed shape) of a slice stored from content of n0 x n1 pixels in the way `kind` says:
    +x as the content, -x its first axis reversed, lps both reversed, rot90 turned a quarter (the
    same content at the same places, another array order)."""
    if kind == '+x':
        return np.eye(4), (n0, n1)
    if kind == '-x':
        K = np.eye(4)
        K[0, 0], K[0, 3] = -1, n0 - 1
        return K, (n0, n1)
    if kind == 'lps':
        K = np.eye(4)
        K[0, 0], K[0, 3], K[1, 1], K[1, 3] = -1, n0 - 1, -1, n1 - 1
        return K, (n0, n1)
    if kind == 'rot90':
        K = np.eye(4)
        K[:2, :2] = [[0, -1], [1, 0]]
        K[0, 3] = n0 - 1
        return K, (n1, n0)
    raise ValueError(kind)


# Planes: (rotation whose columns are where the content's axes and normal point, origin of content
# pixel (0, 0), pixel size, thickness).
PLANES = {
    'axial': (np.eye(3), (-245.0, -276.0, 124.0), 1.0, 1.85),
    'coronal': (np.array([[1, 0, 0], [0, 0, -1], [0, 1, 0]], float), (-110.0, 12.5, -100.0), 1.0, 3.0),
    'sagittal': (np.array([[0, 0, 1], [1, 0, 0], [0, 1, 0]], float), (30.0, -128.0, -100.0), 1.0, 3.0),
    'oblique': (up.rotation((1, 1, 1), 35), (-80.0, -90.0, 40.0), 1.0, 2.0),
}


def placement(plane, turn=0.0, mirror=None, pixel=None):
    """Content -> world of a slice in `plane`, its header turned in the plane by `turn` degrees
    about the slice's centre or mirrored ('x': its first axis reversed, 'y': its second)."""
    R, origin, size, thick = PLANES[plane]
    size = pixel or size
    G = np.eye(4)
    if turn:
        G = about(CENTRE, rot_z(turn))
    if mirror == 'x':
        G = about(CENTRE, np.diag([-1.0, 1.0, 1.0]))
    elif mirror == 'y':
        G = about(CENTRE, np.diag([1.0, -1.0, 1.0]))
    return translate(origin) @ _lin(R) @ diag4(size, size, thick) @ G


class Layout:
    """One image file to write: its content, K, A, squeezed shape, where its slice axis is stored
    (2: N x M x 1, 0: 1 x N x M, 1: N x 1 x M, None: a 2-D file, 'vol': a volume), its format and
    its move (sources only)."""

    def __init__(self, content, K, A, shape, single=2, fmt='nii', move=None, units=None, given=None, codes0=False,
                 colour=None, array=None, zooms=None, gipl_zero=False):
        self.content, self.K, self.A, self.shape = content, K, A, tuple(shape)
        self.single, self.fmt, self.move, self.units, self.given = single, fmt, move, units, given
        self.codes0, self.colour = codes0, colour
        # array: the voxels to write as they are (a file re-saved under another header); zooms: the pixel
        # sizes of a file written with codes 0; gipl_zero: a GIPL file with an all-zero matrix.
        self.array, self.zooms, self.gipl_zero = array, zooms, gipl_zero
        self.path = given

    def moved(self, m):
        return Layout('pd' if self.content == 't1' else self.content, self.K, self.A, self.shape, self.single,
                      self.fmt, m, self.units, codes0=self.codes0, colour=self.colour, zooms=self.zooms,
                      gipl_zero=self.gipl_zero)

    def pixel_axes(self):
        """The source's stored pixel axes as columns of world mm (for errors in pixels)."""
        return self.A[:3, :3]


def slice_layout(plane, storage='+x', single=2, turn=0.0, mirror=None, pixel=None, fmt='nii', content='t1'):
    K, shape = storage_K(storage)
    return Layout(content, K, placement(plane, turn, mirror, pixel) @ K, shape + (1,), single, fmt)


def picture_header(header, size, n):
    """(header affine, written with both form codes 0) of a picture of n[0] x n[1] pixels of `size` mm,
    as files write "no placement": 'ident' (the identity up to the pixel size, first pixel at the
    origin), 'codes0' (both form codes 0: nibabel's Nifti1Image(a, None), pixdim 1), 'itk' (x and y
    negated, origin 0: what ITK-based converters write for a PNG read in), 'negx', 'negy' (one axis
    negated), 'orig1e-6' (the origin 1e-6 mm off along each axis), 'turn1e-7' (the axes turned 1e-7 rad
    about an oblique axis), 'halfpx' (the first pixel's centre half a pixel from the origin: its corner
    at the origin)."""
    S = diag4(size, size, size)
    if header in ('ident', 'px0.5', 'px2'):
        return S, False
    if header == 'codes0':
        # Where the library places a file of codes 0 (docs/image-files.md): pixel (i, j) at
        # (-i + (n0-1)/2, j - (n1-1)/2, 0) for pixdim 1, the axes as nibabel's fall-back affine.
        return translate(((n[0] - 1) / 2.0, -(n[1] - 1) / 2.0, 0.0)) @ diag4(-1.0, 1.0, 1.0), True
    if header == 'itk':
        return diag4(-size, -size, size), False
    if header == 'negx':
        return diag4(-size, size, size), False
    if header == 'negy':
        return diag4(size, -size, size), False
    if header == 'orig1e-6':
        return translate((1e-6, -1e-6, 1e-6)) @ S, False
    if header == 'turn1e-7':
        return _lin(up.rotation((0.3, 0.5, 1.0), np.degrees(1e-7))) @ S, False
    if header == 'halfpx':
        return translate((size / 2.0, size / 2.0, 0.0)) @ S, False
    raise ValueError(header)


def picture_of(sl, size=None, count=1.0, content=None, header='ident', store=None):
    """A picture made in the pixel order of slice layout `sl`: its own pixel size `size` (default the
    slice's), `count` times the slice's pixels along each axis, centres together; its header one of
    picture_header's (default the identity up to the pixel size, first pixel at the origin), or 'gipl0'
    (a GIPL file without an orientation matrix, which the library places as the identity up to the
    pixel size at the origin); stored 2-D (store None) or N x M x 1 ('xy1')."""
    if header == 'gipl0':
        pic = picture_of(sl, size, count, content, 'ident')
        return Layout(pic.content, pic.K, pic.A, pic.shape, 2, 'gipl', codes0=True)
    s_sl = float(np.linalg.norm(sl.A[:3, 0]))
    if header == 'codes0':
        size = 1.0
    size = size or s_sl
    n = [int(round((sl.shape[a] - 1) * count)) + 1 for a in range(2)]
    ratio = size / s_sl
    c_sl = np.array([(sl.shape[0] - 1) / 2.0, (sl.shape[1] - 1) / 2.0, 0.0])
    c_pic = np.array([(n[0] - 1) / 2.0, (n[1] - 1) / 2.0, 0.0])
    Q = translate(c_sl) @ diag4(ratio, ratio, 1.0) @ translate(-c_pic)   # picture index -> slice index
    A, codes0 = picture_header(header, size, n)
    return Layout(content or sl.content, sl.K @ Q, A, (n[0], n[1], 1), 2 if store == 'xy1' else None, codes0=codes0)


PICTURE_HEADERS = ('ident', 'codes0', 'itk', 'negx', 'negy', 'px0.5', 'px2', 'orig1e-6', 'turn1e-7', 'halfpx')


def known_map(t, s):
    return s.A @ np.linalg.inv(s.K) @ (s.move if s.move is not None else np.eye(4)) @ t.K @ np.linalg.inv(t.A)


# ---------------------------------------------------------------------------------------------
# Content and writing.

class Contents:
    def __init__(self):
        def slice2d(name):
            return np.asanyarray(nib.load(os.path.join(DATA, 'brain2d', name)).dataobj).astype(np.float64)[:, :, 0]
        self.flat = {'t1': slice2d('t1_border20.nii.gz'), 'pd': slice2d('pd_border20.nii.gz'),
                     'mask': slice2d('mask_border20.nii.gz')}
        head = nib.load(os.path.join(DATA, 'head3d', 't1.nii.gz'))
        self.head = np.asanyarray(head.dataobj).astype(np.float64)
        self.head_affine = head.affine

    def sample(self, layout):
        """The squeezed array of layout: its content at m^-1 K v."""
        n = layout.shape
        ii, jj, kk = np.meshgrid(np.arange(n[0]), np.arange(n[1]), np.arange(n[2]), indexing='ij')
        v = np.stack([ii.ravel(), jj.ravel(), kk.ravel(), np.ones(ii.size)])
        m_inv = np.linalg.inv(layout.move) if layout.move is not None else np.eye(4)
        u = m_inv @ layout.K @ v
        if layout.content == 'head':
            c = (np.linalg.inv(self.head_affine) @ u)[:3]
            out = up.sample_linear(self.head, c)
        else:
            out = up.sample_linear(self.flat[layout.content], u[:2])
            if layout.content == 'mask':
                out = (out >= 0.5).astype(np.float64)
        return out.reshape(n)


def stored(layout, data):
    """(array as stored, header affine) from the squeezed array: the slice axis moved to its place
    (E: stored index -> squeezed index)."""
    E = np.eye(4)
    if layout.single is None:
        return data[:, :, 0], layout.A
    if layout.single == 0:
        E[:3, :3] = [[0, 1, 0], [0, 0, 1], [1, 0, 0]]
        return np.moveaxis(data, 2, 0), layout.A @ E
    if layout.single == 1:
        E[:3, :3] = [[1, 0, 0], [0, 0, 1], [0, 1, 0]]
        return np.moveaxis(data, 2, 1), layout.A @ E
    return data, layout.A


def write_gipl(path, data, A, zero=False):
    """A big-endian GIPL file: 256-byte header (sizes, type 15 = short, pixel sizes, the full 3 x 4
    orientation matrix (voxel -> world; all zero without `matrix`), orientation 0, the value range,
    origin field 0, magic)."""
    data = np.clip(np.round(data), -32768, 32767).astype('>i2')
    while data.ndim < 3:
        data = data[..., None]
    h = bytearray(256)
    struct.pack_into('>4H', h, 0, data.shape[0], data.shape[1], data.shape[2], 1)
    struct.pack_into('>H', h, 8, 15)
    struct.pack_into('>4f', h, 10, *[float(np.linalg.norm(A[:3, a])) for a in range(3)], 1.0)
    if not zero:
        struct.pack_into('>12f', h, 106, *[float(x) for x in A[:3, :4].ravel()])
    struct.pack_into('>h', h, 186, 0)
    struct.pack_into('>2d', h, 188, float(data.min()), float(data.max()))
    struct.pack_into('>4d', h, 204, 0.0, 0.0, 0.0, 0.0)
    struct.pack_into('>I', h, 252, 719555000)
    with open(path, 'wb') as f:
        f.write(bytes(h))
        f.write(data.ravel(order='F').tobytes())


COLOUR = (1.0, 0.75, 0.45)   # the red, green and blue channels of a colour picture, times the grey value


def write(layout, data, path):
    arr, A = stored(layout, data)
    if layout.fmt == 'gipl':
        write_gipl(path, arr, A, layout.gipl_zero or layout.codes0)
        return
    if layout.colour == 'rgb24':
        # NIfTI datatype 128: three 8-bit channels a voxel.
        grey = arr * (255.0 / max(float(arr.max()), 1.0))
        rgb = np.zeros(arr.shape, dtype=[('R', 'u1'), ('G', 'u1'), ('B', 'u1')])
        for ch, c in zip('RGB', COLOUR):
            rgb[ch] = np.clip(np.round(grey * c), 0, 255)
        img = nib.Nifti1Image(rgb, A)
        img.set_qform(A, code=1)
        img.set_sform(A, code=1)
        nib.save(img, path)
        return
    if layout.colour:
        # Three channels of 8 bits as an axis of their own: last (N x M x 3, as a picture library's
        # array is saved) or first (3 x N x M).
        grey = arr * (255.0 / max(float(arr.max()), 1.0))
        rgb = np.stack([np.clip(np.round(grey * c), 0, 255) for c in COLOUR], axis=2).astype(np.uint8)
        if layout.colour == 'first':
            rgb = np.moveaxis(rgb, 2, 0)
        if layout.codes0:
            img = nib.Nifti1Image(rgb, None)
            img.header.set_zooms(layout.zooms or (1.0,) * rgb.ndim)
        else:
            img = nib.Nifti1Image(rgb, A)
            img.set_qform(A, code=1)
            img.set_sform(A, code=1)
        nib.save(img, path)
        return
    if layout.array is not None:
        arr = layout.array
    arr = np.clip(np.round(arr), -32768, 32767).astype(np.int16)
    if layout.codes0:
        img = nib.Nifti1Image(arr, None)
        if layout.zooms:
            img.header.set_zooms(layout.zooms)
        nib.save(img, path)
        return
    if layout.units == 'micron':
        A = np.diag([1000.0, 1000.0, 1000.0, 1.0]) @ A
    img = nib.Nifti1Image(arr, A)
    img.set_qform(A, code=1)
    img.set_sform(A, code=1)
    if layout.units == 'micron':
        img.header.set_xyzt_units('micron')
    nib.save(img, path)


# ---------------------------------------------------------------------------------------------
# The set.

class Row:
    """One run. `line` may hold {PRE}, the start file: `pre` is 'truth' (the known map, written as a
    plain matrix) or another Row (its result in the same build, the row run after it). `refuse` (a
    regular expression): the row is to be refused with an error line it matches. `must_run`: a refusal
    is a fault. `save_image` writes the resampled source (`.mat`: the result as a plain matrix);
    `same_image_as` (a Row) compares the written image with that row's, byte for byte; `within_source`
    measures the errors over the target's points that the known map takes inside the source's grid (a
    volume target beside a slab source, which holds only them).

    Rows of the later kinds say more: `warn` (a regular expression): a run with status 0 is to print a
    warning it matches (a refusal whose line matches it is as good, unless `must_run`); `near` (with
    `warn`): the run is also to end within the fault distance of the known map; `advise`: a run off the
    known map is right only with a warning it matches, and a refusal is to match it (the values to run
    with, or -pre 2 / -pre 3); `pre_matrix`: the start written to the file in place of the known map;
    `keep_start` False: -pre 0 FILE -Reg 0 may write another map than the file's (a start put on the
    plane); `ignore_normal`: errors leave out the part along the source's third axis (a slab of equal
    slices, or a slice beside one); `follow` (a Row): the row runs after that row in the same build,
    on its line with the values that row's error or warning lines gave applied (no such values: not
    run)."""

    def __init__(self, name, kind, target, source, line, front='kvralign', mask=None, truth=None, pre=None,
                 refuse=None, must_run=False, save_image=False, mat=False, same_image_as=None, within_source=False,
                 warn=None, near=True, advise=None, pre_matrix=None, keep_start=True, ignore_normal=False,
                 follow=None, may_refuse=None):
        self.may_refuse = may_refuse      # a refusal whose line this matches is as good as a run
        self.warn, self.near, self.advise, self.pre_matrix = warn, near, advise, pre_matrix
        self.keep_start, self.ignore_normal, self.follow = keep_start, ignore_normal, follow
        self.name, self.kind, self.target, self.source = name, kind, target, source
        self.within_source = within_source  # errors over the target's points the known map takes into the source
        self.line, self.front, self.mask = line, front, mask
        self.truth, self.pre, self.refuse, self.must_run = truth, pre, refuse, must_run
        self.save_image, self.mat, self.same_image_as = save_image, mat, same_image_as
        self.pre_path = None
        self.out_name = None

    def result_file(self, out):
        return out + ('.mat' if self.mat else '.AFF')

    def image_file(self, out):
        return out + ('.mat.nii.gz' if self.mat else '.nii.gz')

    def is_reg0(self):
        return '-Reg 0' in self.line


def random_move(rng, affine=False, limit_deg=10.0, limit_px=15.0, centre=CENTRE):
    deg = rng.uniform(-limit_deg, limit_deg)
    shift = rng.uniform(-limit_px, limit_px, 2)
    L = rot_z(deg)
    if affine:
        L = L @ np.diag([rng.uniform(0.95, 1.05), rng.uniform(0.95, 1.05), 1.0]) @ up.shear(rng.uniform(-0.04, 0.04))
    return translate(np.r_[shift, 0.0]) @ about(centre, L)


def scale_line(opts, k, length=True):
    """The line with its mm values times k: the three -sub values of each level, -masktdi and (for
    kvralign, whose first -length is in mm; not reg_option's) the first -length."""
    words = shlex.split(opts)
    out, i, first_length = [], 0, length
    while i < len(words):
        w = words[i]
        out.append(w)
        if w == '-sub':
            out += ['%.9g' % (float(x) * k) for x in words[i + 1:i + 4]]
            i += 4
            continue
        if w == '-length' and first_length:
            out.append('%.9g' % (float(words[i + 1]) * k))
            first_length = False
            i += 2
            continue
        if w == '-masktdi':
            out.append('%.9g' % (float(words[i + 1]) * k))
            i += 2
            continue
        i += 1
    return ' '.join(out)


def build_rows(seed):
    """The rows, with their target and source Layouts. Each pair's move is drawn from `seed` and its
    name, so that a pair added or left out changes no other pair's move."""
    rows = []

    def rng_for(key):
        return np.random.default_rng([seed, zlib.crc32(key.encode())])

    def pair(name, kind, target, source_like, line=OPTS_2D, affine=None, reg_option=False, reg0=False,
             mask=None, move=None, option_line=REG_2D, **extra):
        """The rows of a pair: kvralign; with reg_option its twin (reg_option='reg0': only the twin of
        the ~reg0 row); with reg0 a copy with no move under -Reg 0. Returns them by suffix ('', '~regopt',
        '~reg0', '~regopt-reg0'); `extra` goes to every Row (must_run, refuse)."""
        made = {}
        if move is None:
            rng = rng_for(name)
            move = random_move(rng, affine if affine is not None else rng.random() < 0.25)
        m = move
        src = source_like.moved(m)
        save = extra.pop('save_image', False)
        made[''] = Row(name, kind, target, src, line, 'kvralign', mask, save_image=save, **extra)
        if reg_option is True:
            made['~regopt'] = Row(name + '~regopt', kind, target, src, option_line, 'reg_option', mask,
                                  save_image=save, **extra)
        if reg0:
            still = source_like.moved(np.eye(4))
            made['~reg0'] = Row(name + '~reg0', kind, target, still, REG0, 'kvralign', **extra)
            if reg_option:
                made['~regopt-reg0'] = Row(name + '~regopt-reg0', kind, target, still, REG0_OPTION, 'reg_option',
                                           **extra)
        rows.extend(made.values())
        return made

    SINGLE = {'xy1': 2, '1xy': 0, 'x1y': 1, '2d': None}

    def sl(plane, store, turn=0.0, mirror=None, pixel=None, fmt='nii', content='t1'):
        """A slice: store = storage of the slice axis ('xy1', '1xy', 'x1y', '2d') + array order."""
        for s in SINGLE:
            if store.startswith(s):
                return slice_layout(plane, store[len(s):] or '+x', SINGLE[s], turn, mirror, pixel, fmt, content)
        raise ValueError(store)

    # Placed slices, by their headers: stored alike and mixed, both roles.
    placed = [
        ('axial', '2d+x', '2d+x', False), ('axial', 'xy1+x', 'xy1+x', False), ('axial', '2dlps', '2dlps', False),
        ('axial', '2d+x', 'xy1+x', True), ('axial', '2d+x', 'xy1lps', True), ('axial', '2d+x', 'xy1rot90', True),
        ('axial', '2d+x', 'xy1-x', True), ('axial', '2dlps', 'xy1+x', True), ('axial', '2d-x', 'xy1lps', True),
        ('axial', '2drot90', 'xy1+x', True), ('axial', '2d+x', '1xy+x', True), ('axial', '2d+x', 'x1y+x', True),
        ('coronal', 'x1y+x', 'x1y+x', False), ('coronal', 'xy1+x', 'x1y+x', True), ('coronal', '2d+x', 'x1y+x', True),
        ('coronal', '1xy+x', 'xy1+x', True), ('coronal', '2d-x', 'xy1lps', True),
        ('sagittal', '1xy+x', '1xy+x', False), ('sagittal', '1xy+x', 'xy1+x', True), ('sagittal', '2d+x', '1xy+x', True),
        ('sagittal', 'x1y+x', '2dlps', True),
        ('oblique', 'xy1+x', 'xy1+x', False), ('oblique', '2d+x', 'xy1+x', True), ('oblique', '1xy+x', '2d-x', True),
    ]
    options = {('axial', '2d+x', 'xy1lps'), ('axial', '2d+x', 'xy1rot90'), ('sagittal', '2d+x', '1xy+x')}
    zeros = {('axial', '2d+x', 'xy1lps'), ('axial', '2d+x', 'xy1rot90'), ('axial', '2d+x', 'xy1+x'),
             ('coronal', '2d+x', 'x1y+x'), ('oblique', '2d+x', 'xy1+x')}
    for plane, a, b, both in placed:
        key = (plane, a, b)
        pair('placed_%s_%s_%s' % (plane, a, b), 'placed', sl(plane, a), sl(plane, b),
             reg_option=key in options, reg0=key in zeros)
        if both:
            pair('placed_%s_%s_%s' % (plane, b, a), 'placed', sl(plane, b), sl(plane, a),
                 reg_option=key in options, reg0=key in zeros)
    for turn, mirror, tag in ((20.0, None, 'turn20'), (0.0, 'x', 'mirrorx')):
        for a, b in (('2d+x', 'xy1+x'), ('xy1+x', '2d+x')):
            pair('placed_axial_%s_%s_%s' % (tag, a, b), 'placed', sl('axial', a, turn, mirror),
                 sl('axial', b, turn, mirror))

    # Pictures beside placed slices, both roles: in pixel order.
    def picture_pair(name, slice_, pic_kwargs=None, roles=('src', 'tgt'), reg_option=False, reg0=False):
        pic = picture_of(slice_, **(pic_kwargs or {}))
        for role in roles:
            if role == 'src':
                pair('picture_%s_picsource' % name, 'picture', slice_, pic, reg_option=reg_option, reg0=reg0)
            else:
                pair('picture_%s_pictarget' % name, 'picture', pic, slice_, reg_option=reg_option, reg0=reg0)

    for turn in (0, 20, 90, 180, 270):
        picture_pair('axial_xy1_turn%d' % turn, sl('axial', 'xy1+x', turn), reg0=turn == 90)
    for turn in (0, 20, 90):
        picture_pair('axial_2d_turn%d' % turn, sl('axial', '2d+x', turn), reg_option=turn == 20)
    for store in ('2d-x', '2dlps', 'xy1-x', 'xy1lps'):
        picture_pair('axial_%s' % store, sl('axial', store), reg_option=store == '2d-x', reg0=store == '2d-x')
    for mirror in ('x', 'y'):
        for store in ('xy1+x', '2d+x'):
            picture_pair('axial_%s_mirror%s' % (store, mirror), sl('axial', store, mirror=mirror),
                         reg0=store == 'xy1+x' and mirror == 'x')
    for store in ('x1y+x', '1xy+x', '2d+x'):
        picture_pair('coronal_%s' % store, sl('coronal', store))
    picture_pair('sagittal_1xy+x', sl('sagittal', '1xy+x'), reg0=True)
    picture_pair('sagittal_xy1+x', sl('sagittal', 'xy1+x'), roles=('src',))
    picture_pair('sagittal_2d-x', sl('sagittal', '2d-x'), roles=('tgt',))
    for store in ('xy1+x', '2d+x'):
        picture_pair('oblique_%s' % store, sl('oblique', store))
    coronal15 = sl('coronal', 'x1y+x', pixel=1.5)
    picture_pair('coronal1.5_pic1mm', coronal15, {'size': 1.0}, reg_option=True, reg0=True)
    picture_pair('coronal1.5_picequal', coronal15)
    picture_pair('coronal1.5_pichalf', coronal15, {'count': 0.5, 'size': 3.0}, reg0=True)
    picture_pair('coronal1.5_picdouble', coronal15, {'count': 2.0, 'size': 0.75}, roles=('src',))
    picture_pair('axial0.5_pichalf', sl('axial', 'xy1+x', pixel=0.5), {'count': 0.5, 'size': 1.0}, roles=('src',))
    # A picture of 1 mm pixels and the slice's pixel count beside a 0.6 mm slice: its header (1 x 1 mm) is an
    # export's too; its content tells it is not one.
    picture_pair('axial0.6_pic1mm', sl('axial', 'xy1+x', pixel=0.6), {'size': 1.0}, reg_option=True, reg0=True)

    # 2-D files with and without a placement.
    def plain(size=1.0, origin=(0.0, 0.0, 0.0)):
        return Layout('t1', np.eye(4), translate(origin) @ diag4(size, size, size), (N0, N1, 1), None)
    pair('files2d_picture_picture', 'files2d', plain(), plain())
    pair('files2d_picture0.5_picture0.5', 'files2d', plain(0.5), plain(0.5))
    pair('files2d_z5_picture', 'files2d', plain(origin=(0, 0, 5.0)), plain(), reg0=True)
    pair('files2d_picture_z5', 'files2d', plain(), plain(origin=(0, 0, 5.0)))
    pair('files2d_offset_picture', 'files2d', plain(origin=(-110.0, -128.0, 0)), plain(), reg0=True)
    pair('files2d_picture_offset', 'files2d', plain(), plain(origin=(-110.0, -128.0, 0)))
    pair('files2d_placed2d_placed2d', 'files2d', sl('axial', '2d-x'), sl('axial', '2d-x'))

    # Slabs of the head beside their middle slice.
    head_centre = np.array([-127.0, -162.5, 127.0])

    def slab(name, R, spacing, shape, axis, reg0=False, reg_option=False, target_2d=False, target_single=None):
        """A slab of shape (its slice axis `axis`) centred on the head, R the world directions of its
        axes, beside its middle slice (stored alike, or 2-D)."""
        A = _lin(R @ np.diag(spacing))
        A[:3, 3] = head_centre - A[:3, :3] @ ((np.array(shape) - 1) / 2.0)
        order = [a for a in range(3) if a != axis] + [axis]
        E = np.eye(4)
        E[:3, :3] = np.eye(3)[:, order]         # squeezed index -> stored slab index
        Asq = A @ E
        sq_shape = tuple(shape[a] for a in order)
        mid = (sq_shape[2] - 1) // 2
        slab_layout = Layout('head', A, A, shape, 'vol')
        At = Asq @ translate((0, 0, mid))
        target = Layout('head', At, At, sq_shape[:2] + (1,),
                        None if target_2d else (axis if target_single is None else target_single))
        normal = Asq[:3, 2] / np.linalg.norm(Asq[:3, 2])
        c = (At @ np.r_[(sq_shape[0] - 1) / 2.0, (sq_shape[1] - 1) / 2.0, 0, 1])[:3]
        e0 = Asq[:3, 0] / np.linalg.norm(Asq[:3, 0])
        e1 = Asq[:3, 1] / np.linalg.norm(Asq[:3, 1])
        rng = rng_for('slab_' + name)
        shift = rng.uniform(-10, 10, 2)
        m = up.affine_about(c, up.rotation(normal, rng.uniform(-8, 8)), shift[0] * e0 + shift[1] * e1)
        pair('slab_' + name, 'slab', target, slab_layout, move=m, reg0=reg0, reg_option=reg_option)

    for n in (3, 4, 5):
        slab('axial%d_0.94mm_5mm' % n, np.eye(3), (0.94, 0.94, 5.0), (245, 245, n), 2, reg0=n == 3,
             reg_option=n == 3)
        slab('sagittal%d' % n, np.eye(3), (4.0, 2.0, 2.0), (n, 115, 115), 0, reg0=n == 3)
        slab('oblique%d' % n, up.rotation((1, 0.5, 0.2), 20), (2.0, 2.0, 3.0), (110, 100, n), 2, reg0=n == 3)
    # On the head's own axes (-x, +z, +y: no axis along the world's as read, each along one of them).
    head_axes = np.array([[-1, 0, 0], [0, 0, 1], [0, 1, 0]], float)
    for n in (3, 4):
        slab('headaxes%d' % n, head_axes, (2.0, 2.0, 3.0), (128, 128, n), 2, reg0=n == 3)
    slab('oblique3_first', up.rotation((1, 0.5, 0.2), 20), (3.0, 2.0, 2.0), (3, 110, 100), 0)
    slab('oblique3_first_slicexy1', up.rotation((1, 0.5, 0.2), 20), (3.0, 2.0, 2.0), (3, 110, 100), 0,
         target_single=2)
    slab('axial4_0.94mm_5mm_slice2d', np.eye(3), (0.94, 0.94, 5.0), (245, 245, 4), 2, target_2d=True)

    # A slab of three 1 mm slices beside the head on 2 mm voxels under the 3-D line, either role: as the
    # target the search may squeeze its 2 mm thickness (which moves none of its points by a voxel); as
    # the source it is thinner than the line samples the head, refused with the -sub to give, and run
    # with it (each level's third value 1 mm).
    def centred(spacing, shape):
        A = diag4(*spacing)
        A[:3, 3] = head_centre - A[:3, :3] @ ((np.array(shape) - 1) / 2.0)
        return A
    slab3 = Layout('head', centred((1, 1, 1), (200, 200, 3)), centred((1, 1, 1), (200, 200, 3)), (200, 200, 3),
                   'vol')
    vol2 = Layout('head', centred((2, 2, 2), (128, 128, 93)), centred((2, 2, 2), (128, 128, 93)), (128, 128, 93),
                  'vol')
    rng = rng_for('slabvol')
    for dz in (-20.0, 0.0, 20.0):
        m = up.affine_about(head_centre, up.rotation((0.2, 0.3, 1.0), rng.uniform(-6, 6)),
                            np.r_[rng.uniform(-8, 8, 2), rng.uniform(-3, 3)])
        lift = translate((0, 0, dz))
        slab_dz = Layout('head', lift @ slab3.K, lift @ slab3.A, slab3.shape, 'vol')
        pair('slabvol_slab_target_z%+d' % dz, 'slab', slab_dz, vol2, line=OPTS_3D, move=m, reg_option=dz == 0,
             option_line=REG_3D)
        pair('slabvol_slab_source_z%+d' % dz, 'slab', vol2, slab_dz, line=OPTS_3D, move=m, within_source=True)
        pair('slabvol_slab_source_z%+d_sub1' % dz, 'slab', vol2, slab_dz, move=m, within_source=True,
             line=re.sub(r'(-sub \S+ \S+) \S+', r'\1 1', OPTS_3D))

    # Masks on the target.
    def mask_like(layout, K_extra=np.eye(4), shape=None, single='same'):
        return Layout('mask', layout.K @ K_extra, layout.A @ K_extra, shape or layout.shape,
                      layout.single if single == 'same' else single)
    ax2d, axxy1 = sl('axial', '2d+x'), sl('axial', 'xy1+x')
    coarse = diag4(2.0, 2.0, 1.0)
    coarse_shape = ((N0 - 1) // 2 + 1, (N1 - 1) // 2 + 1, 1)
    masks = [
        ('2dslice_xy1mask', ax2d, mask_like(ax2d, single=2), True),
        ('xy1slice_2dmask', axxy1, mask_like(axxy1, single=None), True),
        ('2dslice_placedmask2mm', ax2d, mask_like(ax2d, coarse, coarse_shape, 2), True),
        ('lpsslice_2dmask', sl('axial', 'xy1lps'), mask_like(ax2d, single=None), False),
        ('picture_plainmask', plain(), mask_like(plain()), False),
        ('coronal_x1yslice_xy1mask', sl('coronal', 'x1y+x'), mask_like(sl('coronal', 'x1y+x'), single=2), False),
    ]
    for name, target, mask, reg_option in masks:
        pair('mask_' + name, 'mask', target, target, mask=mask, reg_option=reg_option)

    # GIPL files.
    pair('gipl_axial_xy1_vs_nii2d', 'gipl', sl('axial', 'xy1+x', fmt='gipl'), sl('axial', '2d+x'))
    pair('gipl_nii2d_vs_axial_lps', 'gipl', sl('axial', '2d+x'), sl('axial', 'xy1lps', fmt='gipl'))
    pair('gipl_coronal_x1y_both', 'gipl', sl('coronal', 'x1y+x', fmt='gipl'), sl('coronal', 'x1y+x', fmt='gipl'))
    gax = sl('axial', 'xy1+x', fmt='gipl')
    pair('gipl_axial_picsource', 'gipl', gax, picture_of(gax))
    pair('gipl_axial_pictarget', 'gipl', picture_of(gax), gax)

    # Sections from 3 mm to 0.002 mm pixels: the 1 mm pair with every header times k.
    for k in (3.0, 1.0, 0.5, 0.1, 0.01, 0.005, 0.002):
        m = random_move(rng_for('section_%g' % k), False)
        for how in (('given', 'scaled') if k != 1.0 else ('given',)):
            line = OPTS_2D if how == 'given' else scale_line(OPTS_2D, k)
            pair('section_%gmm_%s' % (k, how), 'section', plain(k), plain(k), line=line, move=m,
                 reg_option=k in (0.01, 0.002) and how == 'scaled', option_line=scale_line(REG_2D, k, False))
    um = Layout('t1', np.eye(4), diag4(0.005, 0.005, 0.005), (N0, N1, 1), None, units='micron')
    pair('section_0.005mm_micron_scaled', 'section', um, um, line=scale_line(OPTS_2D, 0.005))

    # Pictures however files write "no placement", beside every slice layout, both roles: in pixel order.
    readme = Layout('t1', np.eye(4), np.eye(4), (N0, N1, 1), 2, given=os.path.join(DATA, 'brain2d',
                                                                                    't1_border20.nii.gz'))
    layouts = [('readme', readme)]
    for store in ('2d', 'xy1', '1xy'):
        for order in ('+x', '-x', 'lps', 'rot90'):
            layouts.append(('axial_%s%s' % (store, order), sl('axial', store + order)))
    for plane in ('coronal', 'sagittal'):
        for store in ('2d', 'xy1', '1xy'):
            layouts.append(('%s_%s+x' % (plane, store), sl(plane, store + '+x')))
    # reg_option's full runs (slow) on three of these layouts per header, in turn, one role each.
    option_layouts = ('readme', 'axial_xy1-x', 'axial_2dlps', 'axial_1xyrot90', 'coronal_xy1+x', 'sagittal_2d+x')
    sizes = {'px0.5': 0.5, 'px2': 2.0}
    bases = {}
    for h, header in enumerate(PICTURE_HEADERS):
        for li, (lname, layout) in enumerate(layouts):
            size = sizes.get(header)
            pic = picture_of(layout, size=size, count=1.0 / size if size else 1.0, header=header)
            for role in ('src', 'tgt'):
                o = option_layouts.index(lname) if lname in option_layouts else -1
                full = o >= 0 and (o - h) % 2 == 0 and (o // 2 + h + (role == 'tgt')) % 2 == 0
                name = 'pichdr_%s_%s_%s' % (header, lname, 'picsource' if role == 'src' else 'pictarget')
                target, source = (layout, pic) if role == 'src' else (pic, layout)
                made = pair(name, 'pichdr', target, source, reg_option=True if full else 'reg0', reg0=True,
                            must_run=True, save_image=header == 'ident')
                if header == 'ident':
                    bases[(lname, role)] = made
    # The same pictures stored N x M x 1 (identity, codes 0, ITK's header) and as GIPL files without a
    # matrix, beside every layout, both roles: in pixel order as the 2-D pictures.
    for header in ('ident', 'codes0', 'itk', 'gipl0'):
        for lname, layout in layouts:
            pic = picture_of(layout, header=header, store='xy1')
            for role in ('src', 'tgt'):
                target, source = (layout, pic) if role == 'src' else (pic, layout)
                pair('picstore_xy1_%s_%s_%s' % (header, lname, 'picsource' if role == 'src' else 'pictarget'),
                     'picstore', target, source, reg_option='reg0', reg0=True, must_run=True)
    # A 2-D image with identity axes and a real origin stays placed: beside a coronal slice, refused.
    placed2d = Layout('t1', np.eye(4), translate((10.0, -20.0, 0.0)), (N0, N1, 1), None)
    cor = dict(layouts)['coronal_xy1+x']
    for target, source, tag in ((cor, placed2d, 'placedsource'), (placed2d, cor, 'placedtarget')):
        pair('pichdr_origin10-20_coronal_xy1+x_%s' % tag, 'pichdr', target, source, reg_option=True,
             refuse=r'placed|origin|header')

    # Colour pictures with a pixel size, beside an axial slice and beside a picture, both roles: refused
    # as colour.
    axial = sl('axial', 'xy1+x')
    for store in ('last', 'first'):
        for tag, size, origin in (('0.5mm', 0.5, 0.0), ('0.02mm', 0.02, 0.0), ('1mm_off1e-6', 1.0, 1e-6)):
            if store == 'last':
                A = translate((origin, origin, 0.0)) @ diag4(size, size, 1.0)
            else:
                A = translate((0.0, origin, origin)) @ diag4(1.0, size, size)
            colour = Layout('t1', np.eye(4), A, (N0, N1, 1), None, colour=store)
            for pname, partner in (('axial', axial), ('picture', plain())):
                for role in ('src', 'tgt'):
                    target, source = (partner, colour) if role == 'src' else (colour, partner)
                    pair('colour_%s_%s_%s_%s' % ('nm3' if store == 'last' else '3nm', tag, pname,
                                                 'coloursource' if role == 'src' else 'colourtarget'),
                         'colour', target, source, reg_option=True, refuse=r'colou?r')

    # Starts read from files: the known world map (a plain matrix) with -pre 0 FILE -Reg 0 and as the
    # start of the full line; each front end's own result (the ~ident rows above) given back the same
    # ways, its image then written byte for byte as the first.
    def start_rows(base, kind, full=True, own=True):
        front = base.front
        reg0 = '-pre 0 {PRE} -Reg 0'
        from_file = re.sub(r'-pre \d+', '-pre 0 {PRE}', base.line)
        suffix = '~regopt' if front == 'reg_option' else ''
        name = re.sub(r'~regopt$', '', base.name)
        made = [Row(name + '~truth-reg0' + suffix, kind, base.target, base.source, reg0, front, base.mask,
                    base.truth, pre='truth', must_run=True)]
        if full:
            made.append(Row(name + '~truth-full' + suffix, kind, base.target, base.source, from_file, front,
                            base.mask, base.truth, pre='truth', must_run=True))
        if own:
            made.append(Row(name + '~own-reg0' + suffix, kind, base.target, base.source, reg0, front, base.mask,
                            base.truth, pre=base, must_run=True, save_image=True, mat=base.mat,
                            same_image_as=base))
            if full:
                made.append(Row(name + '~own-full' + suffix, kind, base.target, base.source, from_file, front,
                                base.mask, base.truth, pre=base, must_run=True))
        rows.extend(made)

    for (lname, role), made in bases.items():
        start_rows(made[''], 'start')
        if '~regopt' in made:
            start_rows(made['~regopt'], 'start')
        else:
            start_rows(Row(made[''].name + '~regopt', 'start', made[''].target, made[''].source, REG_2D,
                           'reg_option'), 'start', full=False, own=False)
    for r in list(rows):
        if r.kind in ('placed', 'slab') and r.line in (OPTS_2D, REG_2D) and r.mask is None:
            start_rows(r, 'start', full=False, own=False)

    return rows


def volume_rows():
    """The head pair of ../shared/data and its known map, the target as stored, as GIPL and LPS."""
    t1 = os.path.join(DATA, 'head3d', 't1.nii.gz')
    moved = os.path.join(DATA, 'head3d', 't1_moved.nii.gz')
    truth = np.loadtxt(os.path.join(DATA, 'head3d', 't1_moved.truth.txt'))
    hA = nib.load(t1).affine
    mA = nib.load(moved).affine
    n = nib.load(t1).shape
    source = Layout('head', mA, mA, n, 'vol', given=moved)
    rows = [Row('volume_head3d', 'volume', Layout('head', hA, hA, n, 'vol', given=t1), source, OPTS_3D, truth=truth)]
    rows.append(Row('volume_head3d_gipl', 'gipl', Layout('head', hA, hA, n, 'vol', fmt='gipl'), source, OPTS_3D,
                    truth=truth))
    K, _ = storage_K('lps', n[0], n[1])
    lps = hA @ K
    target_lps = Layout('head', lps, lps, n, 'vol')
    rows.append(Row('volume_head3d_lps', 'volume', target_lps, source, OPTS_3D, truth=truth))
    target = rows[0].target
    rows.append(Row('volume_head3d~regopt', 'volume', target, source, REG_3D, 'reg_option', truth=truth))
    rows.append(Row('volume_head3d_lps~regopt', 'volume', target_lps, source, REG_3D, 'reg_option', truth=truth))
    # Round trips: the result (affine text, plain matrix; each front end's) given back with -pre 0 -Reg 0
    # writes the first image again, byte for byte.
    for name, t, line, front, mat in (('roundtrip_head3d_aff', target, OPTS_3D, 'kvralign', False),
                                      ('roundtrip_head3d_mat', target, OPTS_3D, 'kvralign', True),
                                      ('roundtrip_head3d_lps_aff', target_lps, OPTS_3D, 'kvralign', False),
                                      ('roundtrip_head3d~regopt', target, REG_3D, 'reg_option', False)):
        first = Row(name, 'roundtrip', t, source, line, front, truth=truth, must_run=True, save_image=True, mat=mat)
        back = Row(name.replace('~regopt', '') + '~back' + ('~regopt' if front == 'reg_option' else ''), 'roundtrip',
                   t, source, '-pre 0 {PRE} -Reg 0', front, truth=truth, pre=first, must_run=True, save_image=True,
                   mat=mat, same_image_as=first)
        rows += [first, back]
    return rows


# ---------------------------------------------------------------------------------------------
# The later kinds: single slices with no placement however stored, headers just past the bound, thin
# slabs and colour, two starts on a line, starts far off, fine sections under the lines as given, starts
# tilted out of the plane, slabs with the printed advice followed.

NEW_KINDS = ('nopl', 'sidepix', 'pastbound', 'thinslab', 'twostart', 'farstart', 'part', 'fine', 'tilt', 'slabadv')
# What the lines are to say.
SAYS_PLACED = r'placed'
SAYS_COLOUR = r'colou?r'
SAYS_TWO_STARTS = r'-pre 0.*-pre [23]|-pre [23].*-pre 0'
SAYS_PRE23 = r'-pre [23]'
SAYS_VALUES = r'-sub -?[\d.]+(e-?\d+)? -?[\d.]+(e-?\d+)? -?[\d.]+|-length -?[\d.]|-MI \d+ \d+ \d+'
SAYS_CANNOT = r'cannot|can ?not|unable|too (few|thin|small|little)'
SAYS_PLANE = r'plane'
SAYS_PLACEMENT = r'placement first'
SAYS_PICTURE = r'picture'
_NUM = r'-?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?'


def advised_line(line, lines):
    """The line with the values an error or warning line gives to run with applied (the text from its
    last "give", "run with", "instead", "try", or colon or semicolon right before an option, that
    options with values follow): every level's -sub when one -sub is given for each level, the
    levels in order when several are; the first -length value (all of them when several are given);
    -MI; -masktdi; -pre 2 or -pre 3 in place of the line's start. None when no line gives values."""
    advice = None
    valued = r'-(sub|length|MI|masktdi|pre) -?[\d.]'
    for l in lines:
        l = re.sub(r'\S*/\S*', '', l)
        last = None
        for m in re.finditer(r'\b(give|run with|instead|try)\b|[:;]\s+(?=-[a-zA-Z])', l):
            if re.search(valued, l[m.end():]):
                last = m
        if last is not None:
            advice = l[last.start():]
            break
    if advice is None:
        return None
    words = shlex.split(line)
    subs = re.findall(r'-sub((?: ' + _NUM + r'){3,4})', advice)
    lengths = re.findall(r'-length((?: ' + _NUM + r')+)', advice)
    mi = re.findall(r'-MI (\d+ \d+ \d+)', advice)
    dil = re.findall(r'-masktdi (' + _NUM + ')', advice)
    pre = re.findall(r'-pre ([23])\b', advice)
    if not (subs or lengths or mi or dil or pre):
        return None
    out, i, level = [], 0, 0
    while i < len(words):
        w = words[i]
        if w == '-sub' and subs:
            given = subs[min(level, len(subs) - 1)].split()
            n = 4 if i + 4 < len(words) and re.fullmatch(_NUM, words[i + 4]) else 3
            out += ['-sub'] + given[:n] + (['1'] * (n - len(given)) if n > len(given) else [])
            i += 1 + n
            level += 1
            continue
        if w == '-length' and lengths:
            j = i + 1
            while j < len(words) and re.fullmatch(_NUM, words[j]):
                j += 1
            given = lengths[0].split()
            out += ['-length'] + (given if len(given) > 1 else given + words[i + 2:j])
            i = j
            continue
        if w == '-MI' and mi:
            out += ['-MI'] + mi[0].split()
            i += 4
            continue
        if w == '-masktdi' and dil:
            out += ['-masktdi', dil[0]]
            i += 2
            continue
        if w == '-pre' and pre:
            out += ['-pre', pre[0]]
            i += 3 if words[i + 1] == '0' else 2
            continue
        out.append(w)
        i += 1
    if mi and '-MI' not in words:
        out += ['-MI'] + mi[0].split()
    if pre and '-pre' not in words:
        out = ['-pre', pre[0]] + out
    return ' '.join(shlex.quote(w) if w != '{PRE}' else w for w in out)


def later_rows(seed):
    rows = []

    def rng_for(key):
        return np.random.default_rng([seed, zlib.crc32(key.encode())])

    def add(name, kind, target, source, line, front='kvralign', **kw):
        r = Row(name, kind, target, source, line, front, **kw)
        rows.append(r)
        return r

    SINGLE = {'xy1': 2, '1xy': 0, 'x1y': 1, '2d': None}

    def sl(plane, store):
        for s in SINGLE:
            if store.startswith(s):
                return slice_layout(plane, store[len(s):] or '+x', SINGLE[s])
        raise ValueError(store)

    E_OF = {2: np.eye(4), 0: np.array([[0, 1, 0, 0], [0, 0, 1, 0], [1, 0, 0, 0], [0, 0, 0, 1]], float),
            1: np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], float)}

    def stored_picture(partner, header, store):
        """A picture in `partner`'s pixel order stored N x M x 1, 1 x N x M or N x 1 x M (its two
        in-plane axes in order along the stored axes of more than one pixel) or as a GIPL file with an
        all-zero matrix, its header `header` as written over the STORED axes (picture_header's, or
        'pastH' (the first pixel (0.5 + 1e-4) pixel from the origin), 'at11' (at (1, 1) mm), 'transposed'
        (the identity with x and y swapped))."""
        size = 2.0 if header == 'px2' else None
        pic = picture_of(partner, size=size, count=0.5 if size else 1.0, header='ident')
        single = {'xy1': 2, '1xy': 0, 'x1y': 1, 'gipl': 2, '2d': None}[store]
        s = float(np.linalg.norm(pic.A[:3, 0]))
        nst = list(pic.shape)
        if single is not None:
            nst = list(np.moveaxis(np.zeros(pic.shape), 2, single).shape)
        if header == 'pastH':
            H, c0 = translate(((0.5 + 1e-4) * s, (0.5 + 1e-4) * s, 0.0)) @ diag4(s, s, s), False
        elif header == 'at11':
            H, c0 = translate((1.0, 1.0, 0.0)) @ diag4(s, s, s), False
        elif header == 'transposed':
            H, c0 = np.array([[0, s, 0, 0], [s, 0, 0, 0], [0, 0, s, 0], [0, 0, 0, 1]], float), False
        elif header == 'halfpx':
            # Half a pixel along the stored axes of more than one pixel.
            H, c0 = translate([s / 2.0 if nst[a] > 1 else 0.0 for a in range(3)]) @ diag4(s, s, s), False
        elif header == 'codes0':
            # The library's placement of a file of codes 0 (pixdim 1): docs/image-files.md.
            H = translate(((nst[0] - 1) / 2.0, -(nst[1] - 1) / 2.0, -(nst[2] - 1) / 2.0)) @ diag4(-1.0, 1.0, 1.0)
            c0 = True
        else:
            H, c0 = picture_header('ident' if header == 'px2' else header, s, nst)
        E = E_OF[2 if single is None else single]
        return Layout(pic.content, pic.K, H @ np.linalg.inv(E), pic.shape, single, 'gipl' if store == 'gipl' else 'nii',
                      codes0=c0, gipl_zero=store == 'gipl', zooms=(1.0,) * 3 if c0 else None)

    readme = Layout('t1', np.eye(4), np.eye(4), (N0, N1, 1), 2, given=os.path.join(DATA, 'brain2d',
                                                                                    't1_border20.nii.gz'))

    # 1. Single slices with no placement however stored, beside the README target and placed slices, both
    # roles: in pixel order (the -Reg 0 relation exact; the README line near the map).
    partners = [('readme', readme), ('axial_xy1-x', sl('axial', 'xy1-x')), ('axial_2drot90', sl('axial', '2drot90')),
                ('coronal_x1y+x', sl('coronal', 'x1y+x'))]
    headers = ('ident', 'codes0', 'itk', 'negy', 'px2', 'orig1e-6', 'turn1e-7', 'halfpx')
    pics = [(h, st) for st in ('xy1', '1xy', 'x1y') for h in headers] + [('ident', 'gipl'), ('px2', 'gipl')]
    for h, st in pics:
        for pname, partner in partners:
            pic = stored_picture(partner, h, st)
            # Stored 1 x N x M or N x 1 x M a file may also be taken as a slice across the others' plane,
            # when a line says so and how to make it a picture.
            kw = dict(may_refuse=SAYS_PICTURE) if st in ('1xy', 'x1y') else dict(must_run=True)
            for role in ('src', 'tgt'):
                name = 'nopl_%s_%s_%s_%s' % (st, h, pname, 'picsource' if role == 'src' else 'pictarget')
                target, source = (partner, pic.moved(np.eye(4))) if role == 'src' else (pic, partner.moved(np.eye(4)))
                add(name + '~reg0', 'nopl', target, source, REG0, **kw)
                if st == 'xy1':
                    add(name + '~regopt-reg0', 'nopl', target, source, REG0_OPTION, 'reg_option', **kw)
                if pname == 'readme' or (pname == 'axial_xy1-x' and h in ('codes0', 'itk')):
                    m = random_move(rng_for(name), False)
                    moving = pic if role == 'src' else partner
                    target, source = (partner, moving.moved(m)) if role == 'src' else (pic, moving.moved(m))
                    add(name, 'nopl', target, source, OPTS_2D, **kw)

    # Pictures of codes 0 (no pixel size of their own) stored N x M x 1 and on their side, beside slices of
    # the same count and other pixel sizes: each the slice's export, on the slice's pixel size.
    for st in ('xy1', '1xy', 'x1y'):
        for pname, partner in (('axial_xy1-x_px0.9', slice_layout('axial', '-x', 2, pixel=0.9)),
                               ('coronal_x1y+x_px1.5', slice_layout('coronal', '+x', 1, pixel=1.5))):
            pic = stored_picture(partner, 'codes0', st)
            for role in ('src', 'tgt'):
                name = 'sidepix_%s_%s_%s' % (st, pname, 'picsource' if role == 'src' else 'pictarget')
                target, source = (partner, pic.moved(np.eye(4))) if role == 'src' else (pic, partner.moved(np.eye(4)))
                add(name + '~reg0', 'sidepix', target, source, REG0, must_run=True)
                add(name + '~regopt-reg0', 'sidepix', target, source, REG0_OPTION, 'reg_option', must_run=True)

    # Just past the bound, beside a slice in the same plane (z = 0, its first pixel where the content's
    # lies) stored along -x, LPS or turned: taken as placed (by the headers), which is to be said.
    PLANES.setdefault('axial0', (np.eye(3), (0.0, 0.0, 0.0), 1.0, 1.0))
    for h in ('pastH', 'at11', 'transposed'):
        for st in ('2d', 'xy1'):
            for pname, partner in (('axial0_xy1-x', sl('axial0', 'xy1-x')), ('axial0_2dlps', sl('axial0', '2dlps')),
                                   ('axial0_xy1rot90', sl('axial0', 'xy1rot90'))):
                pic = stored_picture(partner, h, st)
                for role in ('src', 'tgt'):
                    name = 'pastbound_%s_%s_%s_%s' % (st, h, pname, 'picsource' if role == 'src' else 'pictarget')
                    target, source = (partner, pic.moved(np.eye(4))) if role == 'src' else (pic, partner.moved(np.eye(4)))
                    add(name + '~reg0', 'pastbound', target, source, REG0, warn=SAYS_PLACED, near=False)
                    add(name + '~regopt-reg0', 'pastbound', target, source, REG0_OPTION, 'reg_option', warn=SAYS_PLACED,
                        near=False)
                    if st == 'xy1':
                        m = random_move(rng_for(name), False)
                        target, source = (partner, pic.moved(m)) if role == 'src' else (pic, partner.moved(m))
                        add(name, 'pastbound', target, source, OPTS_2D, warn=SAYS_PLACED, near=False)

    # 2. Thin slabs with no placement (the slice stacked, 1 x 1 x dz mm): to register in pixel order,
    # both roles and front ends; colour pictures of equal spacings and RGB24 files: refused as colour.
    def noplace_slab(n, dz, header):
        if header == 'ident':
            A, c0 = diag4(1, 1, dz), False
        elif header == 'codes0':
            A, c0 = translate(((N0 - 1) / 2.0, -(N1 - 1) / 2.0, -(n - 1) / 2.0)) @ diag4(-1, 1, dz), True
        else:
            A, c0 = diag4(-1, -1, dz), False
        return Layout('t1', np.eye(4), A, (N0, N1, n), 'vol', codes0=c0, zooms=(1.0, 1.0, dz) if c0 else None)
    flat = Layout('t1', np.eye(4), np.eye(4), (N0, N1, 1), 2)
    for n, dz in ((3, 3.0), (4, 5.0)):
        for h in ('ident', 'codes0', 'itk'):
            slab_ = noplace_slab(n, dz, h)
            for role in ('src', 'tgt'):
                name = 'thinslab_%dx%gmm_%s_%s' % (n, dz, h, 'slabsource' if role == 'src' else 'slabtarget')
                m = random_move(rng_for(name), False)
                target, source = (readme, slab_.moved(m)) if role == 'src' else (slab_, flat.moved(m))
                add(name, 'thinslab', target, source, OPTS_2D, must_run=True, ignore_normal=True)
                add(name + '~regopt', 'thinslab', target, source, REG_2D, 'reg_option', must_run=True,
                    ignore_normal=True)
    for tag, A, c0, colour in (('nm3_1mm', np.eye(4), False, 'last'), ('nm3_codes0', np.eye(4), True, 'last'),
                               ('3nm_1mm', np.eye(4), False, 'first'), ('rgb24_2d', np.eye(4), False, 'rgb24'),
                               ('rgb24_xy1', np.eye(4), False, 'rgb24')):
        colour_ = Layout('t1', np.eye(4), A, (N0, N1, 1), 2 if tag == 'rgb24_xy1' else None, colour=colour, codes0=c0)
        for role in ('src', 'tgt'):
            target, source = (readme, colour_) if role == 'src' else (colour_, flat.moved(np.eye(4)))
            name = 'thinslab_colour_%s_%s' % (tag, 'coloursource' if role == 'src' else 'colourtarget')
            add(name, 'thinslab', target, source, OPTS_2D, refuse=SAYS_COLOUR)
            add(name + '~regopt', 'thinslab', target, source, REG_2D, 'reg_option', refuse=SAYS_COLOUR)

    # 3. Two starts on a line: -pre 0 FILE with -pre 2 or -pre 3, either order, both front ends.
    m2 = random_move(rng_for('twostart_2d'), False)
    src2 = flat.moved(m2)
    t1 = os.path.join(DATA, 'head3d', 't1.nii.gz')
    moved = os.path.join(DATA, 'head3d', 't1_moved.nii.gz')
    truth = np.loadtxt(os.path.join(DATA, 'head3d', 't1_moved.truth.txt'))
    hA, mA = nib.load(t1).affine, nib.load(moved).affine
    hn = nib.load(t1).shape
    head_t = Layout('head', hA, hA, hn, 'vol', given=t1)
    head_s = Layout('head', mA, mA, hn, 'vol', given=moved)
    for tag, line, front in (('2d_pre0_first', '-pre 0 {PRE} ' + OPTS_2D, 'kvralign'),
                             ('2d_pre0_last', OPTS_2D + ' -pre 0 {PRE}', 'kvralign'),
                             ('2d_pre0_pre3_reg0', '-pre 0 {PRE} -pre 3 -Reg 0', 'kvralign'),
                             ('2d_pre2_pre0_reg0', '-pre 2 -pre 0 {PRE} -Reg 0', 'kvralign'),
                             ('2d_pre0_first~regopt', '-pre 0 {PRE} ' + REG_2D, 'reg_option'),
                             ('2d_pre0_last~regopt', REG_2D + ' -pre 0 {PRE}', 'reg_option')):
        add('twostart_' + tag, 'twostart', readme, src2, line, front, pre='truth', refuse=SAYS_TWO_STARTS)
    for tag, line, front in (('3d_pre0_pre2', '-pre 0 {PRE} -pre 2 ' + OPTS_3D, 'kvralign'),
                             ('3d_pre3_pre0_reg0', '-pre 3 -pre 0 {PRE} -Reg 0', 'kvralign'),
                             ('3d_pre0_pre3~regopt', '-pre 0 {PRE} -pre 3 ' + REG_3D, 'reg_option'),
                             ('3d_pre2_pre0~regopt', '-pre 2 ' + REG_3D + ' -pre 0 {PRE}', 'reg_option')):
        add('twostart_' + tag, 'twostart', head_t, head_s, line, front, truth=truth, pre='truth',
            refuse=SAYS_TWO_STARTS)

    # 4. Starts far off: the head's source (or target) re-saved with its grid's centre at the origin
    # (axes kept), with codes 0 (pixdim 2, 2, 3), and the Analyze pair of the head converted as the
    # refusal of such a pair says (nibabel's placement as qform and sform): near the known map, or a
    # line naming -pre 2 / -pre 3.
    moved_data = np.asanyarray(nib.load(moved).dataobj)
    t1_data = np.asanyarray(nib.load(t1).dataobj)
    centre_idx = np.r_[(np.array(hn) - 1) / 2.0, 1.0]

    def centred_header(A):
        C = A.copy()
        C[:3, 3] -= (A @ centre_idx)[:3]
        return C
    codes0_A = translate(((hn[0] - 1) / 2.0, -(hn[1] - 1) / 2.0, -(hn[2] - 1) / 2.0)) @ diag4(-2, 2, 3)
    ana = nib.load(os.path.join(DATA, 'formats', 't1_analyze.hdr'))
    ana_A = ana.affine
    ana_data = np.asanyarray(ana.dataobj)
    far = []
    for tag, A, c0 in (('centred', centred_header(mA), False), ('codes0', codes0_A, True)):
        src = Layout('head', A, A, hn, 'vol', array=moved_data, codes0=c0, zooms=(2.0, 2.0, 3.0) if c0 else None)
        far.append(('source_' + tag, head_t, src, A @ np.linalg.inv(mA) @ truth))
    for tag, A, c0 in (('centred', centred_header(hA), False), ('codes0', codes0_A, True)):
        tgt = Layout('head', A, A, hn, 'vol', array=t1_data, codes0=c0, zooms=(2.0, 2.0, 3.0) if c0 else None)
        far.append(('target_' + tag, tgt, head_s, truth @ hA @ np.linalg.inv(A)))
    ana_src = Layout('head', ana_A, ana_A, hn, 'vol', array=ana_data)
    far.append(('source_analyze', Layout('head', mA, mA, hn, 'vol', given=moved), ana_src,
                ana_A @ np.linalg.inv(hA) @ np.linalg.inv(truth)))
    for tag, target, source, known in far:
        for suffix, line, front in (('', OPTS_3D, 'kvralign'), ('~regopt', REG_3D, 'reg_option')):
            # Near the map, or a line naming the centre starts (or, for a file that lies turned, its placement).
            first = add('farstart_' + tag + suffix, 'farstart', target, source, line, front, truth=known,
                        advise=SAYS_PRE23 + '|' + SAYS_PLACEMENT)
            # The start the line names, run: near the map, or a line saying the images still lie apart.
            add('farstart_' + tag + '~advice' + suffix, 'farstart', target, source, line, front, truth=known,
                follow=first, advise=SAYS_CANNOT + '|overlap|apart|little of')

    # 4b. A part of the head beside the whole, put together by the centres: the head's source (or
    # target) cut to a third or a half along each axis, placed as in the whole, with -pre 3 and -pre 2
    # before the README's 3-D line and -pre 3 before reg_option's: near the known map over the part.
    for role in ('source', 'target'):
        data, A0 = (moved_data, mA) if role == 'source' else (t1_data, hA)
        for axis in range(3):
            for parts, word in ((3, 'third'), (2, 'half')):
                for p in range(parts):
                    lo, hi = round(p * hn[axis] / parts), round((p + 1) * hn[axis] / parts)
                    cut = [slice(None)] * 3
                    cut[axis] = slice(lo, hi)
                    offset = np.zeros(3)
                    offset[axis] = lo
                    A = A0.copy()
                    A[:3, 3] = A0[:3, :3] @ offset + A0[:3, 3]
                    piece = np.ascontiguousarray(data[tuple(cut)])
                    part = Layout('head', A, A, piece.shape, 'vol', array=piece)
                    target, source = (head_t, part) if role == 'source' else (part, head_s)
                    for tag, line, front in (('pre3', '-pre 3 ' + OPTS_3D, 'kvralign'),
                                             ('pre2', '-pre 2 ' + OPTS_3D, 'kvralign'),
                                             ('pre3~regopt', '-pre 3 ' + REG_3D, 'reg_option')):
                        add('part_%s_%s%d_axis%d_%s' % (role, word, p, axis, tag), 'part', target, source, line,
                            front, truth=truth, within_source=role == 'source', may_refuse='a slab of')

    # 5. Sections of 0.01 to 0.1 mm pixels under the README's 2-D lines as given (plain and masked): near
    # the map, or refused or warned with the values to run; the values followed: near the map, or a line
    # saying it cannot.
    for k in (0.1, 0.08, 0.05, 0.03, 0.017, 0.01):
        m = random_move(rng_for('fine_%g' % k), False)
        pic = Layout('t1', np.eye(4), diag4(k, k, k), (N0, N1, 1), None)
        for tag, mask in (('', None), ('_masked', Layout('mask', np.eye(4), diag4(k, k, k), (N0, N1, 1), None))):
            first = add('fine_%gmm%s' % (k, tag), 'fine', pic, pic.moved(m), OPTS_2D, mask=mask, advise=SAYS_VALUES)
            add('fine_%gmm%s~advice' % (k, tag), 'fine', pic, pic.moved(m), OPTS_2D, mask=mask, follow=first,
                advise=SAYS_CANNOT)

    # 6. Starts tilted out of the plane: the known map tilted 1, 3 and 10 degrees about an axis in the
    # target's plane through its centre, given with -pre 0 FILE -Reg 0 and as the start of the full
    # line, both front ends: put on the plane, with a warning, near the map.
    tilt_pairs = [('readme', readme, flat), ('axial_xy1', sl('axial', 'xy1+x'), sl('axial', 'xy1+x')),
                  ('picture_axial_xy1rot90', sl('axial', 'xy1rot90'), picture_of(sl('axial', 'xy1rot90')))]
    for pname, target, like in tilt_pairs:
        m = random_move(rng_for('tilt_' + pname), False)
        source = like.moved(m)
        known = known_map(target, source)
        c = (target.A @ np.r_[(target.shape[0] - 1) / 2.0, (target.shape[1] - 1) / 2.0, 0, 1])[:3]
        axis = target.A[:3, 0] / np.linalg.norm(target.A[:3, 0]) + target.A[:3, 1] / np.linalg.norm(target.A[:3, 1])
        for deg in (1.0, 3.0, 10.0):
            start = known @ up.affine_about(c, up.rotation(axis, deg), np.zeros(3))
            for tag, line, front in (('reg0', '-pre 0 {PRE} -Reg 0', 'kvralign'),
                                     ('full', re.sub(r'-pre \d+', '-pre 0 {PRE}', OPTS_2D), 'kvralign'),
                                     ('reg0~regopt', '-pre 0 {PRE} -Reg 0', 'reg_option'),
                                     ('full~regopt', re.sub(r'-pre \d+', '-pre 0 {PRE}', REG_2D), 'reg_option')):
                add('tilt_%s_%gdeg_%s' % (pname, deg, tag), 'tilt', target, source, line, front, pre='truth',
                    pre_matrix=start, warn=SAYS_PLANE, must_run=True, keep_start=False)

    # 7. Slabs of 3 to 12 slices of 1 to 3 mm through the head, tilted 0 to 60 degrees about x, as the
    # source beside the head on 2 mm voxels (the README 3-D line), and a slice of the head beside a slab
    # of 4 slices of 3 mm turned 0 to 60 degrees against it (the README 2-D line): near the map or
    # refused or warned with values to run; the values followed: near the map, or a line saying it
    # cannot.
    head_centre = np.array([-127.0, -162.5, 127.0])

    def grid(spacing, shape, R=np.eye(3)):
        A = _lin(R @ np.diag(spacing))
        A[:3, 3] = head_centre - A[:3, :3] @ ((np.array(shape) - 1) / 2.0)
        return A
    def slab_source(name, target, A, n):
        """A row of the slab of n slices on the grid A, moved by a seeded map about the head's centre, as
        the source beside `target` under the README 3-D line, and its ~advice row."""
        slab_ = Layout('head', A, A, (200, 200, n), 'vol')
        rng = rng_for(name)
        m = up.affine_about(head_centre, up.rotation((0.2, 0.3, 1.0), rng.uniform(-6, 6)),
                            np.r_[rng.uniform(-8, 8, 2), rng.uniform(-3, 3)])
        first = add(name, 'slabadv', target, slab_.moved(m), OPTS_3D, within_source=True, advise=SAYS_VALUES)
        add(name + '~advice', 'slabadv', target, slab_.moved(m), OPTS_3D, within_source=True, follow=first,
            advise=SAYS_CANNOT)
    vol2 = grid((2, 2, 2), (128, 128, 93))
    head2 = Layout('head', vol2, vol2, (128, 128, 93), 'vol')
    for n, t in ((3, 1.0), (4, 2.0), (6, 3.0), (12, 1.0), (12, 3.0)):
        for deg in (0.0, 30.0, 60.0):
            slab_source('slabadv_source%dx%gmm_%gdeg' % (n, t, deg), head2,
                        grid((1.0, 1.0, t), (200, 200, n), up.rotation((1, 0, 0), deg)), n)
    # The same beside the head as given (2 x 2 x 3 mm, its header's axes), 11 and 12 slices at the bound
    # of the line's 12 mm.
    for n, t, dz in ((3, 1.0, 0.0), (4, 2.0, 0.0), (11, 1.0, 0.0), (12, 1.0, 0.0), (3, 1.0, 20.0), (4, 2.0, 20.0),
                     (4, 2.0, -20.0)):
        for deg in (0.0, 30.0):
            slab_source('slabadv_head_source%dx%gmm_%gdeg' % (n, t, deg) + ('_z%+d' % dz if dz else ''), head_t,
                        translate((0.0, 0.0, dz)) @ grid((1.0, 1.0, t), (200, 200, n), up.rotation((1, 0, 0), deg)), n)
    slabs = ((3, 1.0), (4, 1.0), (3, 2.0), (4, 2.0), (3, 3.0), (4, 3.0), (6, 3.0), (8, 3.0), (12, 1.0), (12, 2.0))
    for (n, t), deg in [(slab, deg) for slab in slabs for deg in (0.0, 15.0, 30.0, 44.0, 60.0)]:
        name = 'slabadv_slicetarget_%dx%gmm_%gdeg' % (n, t, deg)
        A = grid((1.0, 1.0, t), (200, 200, n))
        slab_ = Layout('head', A, A, (200, 200, n), 'vol')
        At = grid((1.0, 1.0, 1.0), (200, 200, 1), up.rotation((1, 0, 0), deg))
        slice_ = Layout('head', At, At, (200, 200, 1), 2)
        rng = rng_for(name)
        m = up.affine_about(head_centre, up.rotation((0, 0, 1), rng.uniform(-6, 6)), np.r_[rng.uniform(-8, 8, 2), 0.0])
        first = add(name, 'slabadv', slice_, slab_.moved(m), OPTS_2D, within_source=True,
                    advise=SAYS_VALUES + '|' + SAYS_CANNOT)
        add(name + '~advice', 'slabadv', slice_, slab_.moved(m), OPTS_2D, within_source=True, follow=first,
            advise=SAYS_CANNOT)
    return rows


def materialise(rows, work, contents):
    """Writes every layout once (named by its first row and role)."""
    done = {}
    for r in rows:
        for role in ('target', 'source', 'mask'):
            layout = getattr(r, role)
            if layout is None or layout.path:
                continue
            if id(layout) in done:
                layout.path = done[id(layout)]
                continue
            ext = '.gipl' if layout.fmt == 'gipl' else '.nii.gz'
            layout.path = os.path.join(work, re.sub(r'[^A-Za-z0-9_.+-]', '_', r.name) + '_' + role + ext)
            write(layout, None if layout.array is not None else contents.sample(layout), layout.path)
            done[id(layout)] = layout.path
        if r.pre == 'truth':
            r.pre_path = os.path.join(work, re.sub(r'[^A-Za-z0-9_.+-]', '_', r.name) + '_start.mat')
            write_matrix(r.pre_path, r.pre_matrix if r.pre_matrix is not None else
                         r.truth if r.truth is not None else known_map(r.target, r.source))


# ---------------------------------------------------------------------------------------------
# Runs and errors.

def programs(arg):
    """(kvralign, reg_option or None) of a build folder or a kvralign path."""
    arg = os.path.abspath(arg)
    if os.path.isdir(arg):
        k = os.path.join(arg, 'apps', 'kvralign', 'kvralign')
        build = arg
    else:
        k = arg
        build = os.path.dirname(os.path.dirname(os.path.dirname(arg)))
    r = os.path.join(build, 'examples', 'library', 'kvr_example_reg_option')
    if not os.access(k, os.X_OK):
        sys.exit('error: no kvralign at %s' % k)
    return k, (r if os.access(r, os.X_OK) else None)


def command(row, prog, out, pre=None, line=None):
    kind = ['-aff'] if row.front == 'reg_option' else []
    cmd = [prog] + kind + ['-target', row.target.path, '-source', row.source.path, '-o',
                           out + ('.mat' if row.mat else '')]
    if not row.save_image:
        cmd.append('-notsaveimage')
    if row.front == 'kvralign':
        cmd += ['-v', '0']
    if row.mask is not None:
        cmd += ['-maskt', row.mask.path, '-masktdi', '%g' % MASK_DILATION]
    return cmd + [pre if w == '{PRE}' else w for w in shlex.split(row.line if line is None else line)]


def run_one(row, prog, out, pre=None, line=None):
    """(status, warning lines, error lines, found map or None, seconds)."""
    env = dict(os.environ, OMP_NUM_THREADS='1')
    for f in (row.result_file(out), row.image_file(out)):
        if os.path.exists(f):
            os.remove(f)    # a file of an earlier run in a --keep folder is no result of this one
    t0 = time.perf_counter()
    try:
        r = subprocess.run(command(row, prog, out, pre, line), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors='replace', env=env, timeout=600)
        status, text = r.returncode, r.stderr + '\n' + r.stdout
    except subprocess.TimeoutExpired:
        status, text = 'timeout', ''
    seconds = time.perf_counter() - t0
    lines = [l.strip().replace(os.path.dirname(out), '<out>') for l in text.splitlines()]
    warnings = [l for l in lines if l.startswith('warning:')]
    errors = [l for l in lines if l.startswith('error:')]
    M = None
    if status == 0 and os.path.exists(row.result_file(out)):
        try:
            M = up.pc.read_kvr_matrix(row.result_file(out))
        except (ValueError, IndexError):
            M = None
    return status, warnings, errors, M, seconds


def write_matrix(path, M):
    """A plain matrix file: the four rows, four tab-separated numbers each, in plain decimals."""
    with open(path, 'w') as f:
        for row in M:
            f.write('\t'.join('%.10f' % x for x in row) + '\n')


def image_difference(a, b):
    """(voxels that differ, the two files' decompressed bytes alike) of two written images, or
    (None, False) when one is missing."""
    if not (os.path.exists(a) and os.path.exists(b)):
        return None, False
    ia, ib = nib.load(a), nib.load(b)
    da, db = np.asanyarray(ia.dataobj.get_unscaled()), np.asanyarray(ib.dataobj.get_unscaled())
    if da.shape != db.shape:
        return int(max(da.size, db.size)), False
    with open(a, 'rb') as fa, open(b, 'rb') as fb:
        same = zlib.decompress(fa.read(), 47) == zlib.decompress(fb.read(), 47)
    return int(np.count_nonzero(da != db)), same


_foreground = {}


def errors_of(row, M, other=None):
    """(mean mm, mean source pixels) between the known (or `other`) and the found map over the
    target's foreground."""
    key = id(row.target)
    if key not in _foreground:
        t = row.target
        data = (np.asanyarray(nib.load(t.given).dataobj).astype(np.float64) if t.given else
                t.array.astype(np.float64) if t.array is not None else _contents.sample(t))
        idx = np.argwhere(data > data.min() + 0.1 * (data.max() - data.min())).astype(float)
        idx3 = np.c_[idx, np.zeros((len(idx), 3 - idx.shape[1]))] if idx.shape[1] < 3 else idx
        _foreground[key] = t.A @ np.c_[idx3, np.ones(len(idx3))].T
    w = _foreground[key]
    truth = other if other is not None else row.truth if row.truth is not None else known_map(row.target, row.source)
    if row.within_source:
        ijk = np.linalg.solve(row.source.A, truth @ w)[:3]
        n = np.array(row.source.shape, float)[:, None]
        w = w[:, np.all((ijk > -0.5) & (ijk < n - 0.5), axis=0)]
    d = (truth @ w - M @ w)[:3]
    p = np.linalg.solve(row.source.pixel_axes(), d)
    if row.ignore_normal:
        p[2] = 0.0
        d = row.source.pixel_axes() @ p
    mm = np.sqrt((d ** 2).sum(0)).mean()
    px = np.sqrt((p ** 2).sum(0)).mean()
    return mm, px


_contents = None


def masked(line):
    return re.sub(r'[-+]?\d+(\.\d+)?(e[-+]?\d+)?', '#', line)


def fault_of(row, x, fault_px):
    """What is wrong with one build's run of a row by the row's own expectation, or '': accepted (a
    row to be refused ran), wording (refused without the line asked for), refused (a row that must
    run), start (-pre 0 FILE -Reg 0 wrote another map than the file's, by more than 0.01 source
    pixel), image (not the first image, byte for byte), off (status 0, more than fault_px source pixels
    from the known map; a -Reg 0 row, where the images' relation alone decides, more than
    REG0_FAULT_PX); silent (status 0 without the warning the row asks for)."""
    if row.refuse:
        if x['status'] == 0:
            return 'accepted'
        # The line's own words: the file names (which hold the row's name) left out.
        if not re.search(row.refuse, re.sub(r'\S*/\S*', '', ' '.join(x['errors'])), re.I):
            return 'wording'
        return ''
    if x['status'] in ('no start', 'no advice'):
        return ''           # its first run has the fault, or gave no values to follow
    words = lambda lines: re.sub(r'\S*/\S*', '', ' '.join(lines))
    if x['status'] != 0:
        if row.may_refuse:
            return '' if re.search(row.may_refuse, words(x['errors']), re.I) else 'wording'
        if row.advise and not row.must_run:
            return '' if re.search(row.advise, words(x['errors']), re.I) else 'wording'
        if row.warn and not row.must_run:
            return '' if re.search(row.warn, words(x['errors']), re.I) else 'wording'
        return 'refused' if row.must_run else ''
    if row.pre is not None and row.is_reg0() and row.keep_start and not x['start_px'] <= 0.01:
        return 'start'
    if row.same_image_as is not None and not x['image_same']:
        return 'image'
    if row.warn and not re.search(row.warn, words(x['warnings']), re.I):
        return 'silent'
    if row.warn and not row.near:
        return ''
    if not x['px'] <= (REG0_FAULT_PX if row.is_reg0() and row.pre is None else fault_px):
        if row.advise and re.search(row.advise, words(x['warnings']), re.I):
            return ''
        return 'off'
    return ''


def verdict(o, n, tol_px, tol_rel):
    if 'no advice' in (o['status'], n['status']):
        return 'no advice'
    if o['status'] != 0 and n['status'] != 0:
        return 'refused both'
    if o['status'] == 0 and n['status'] != 0:
        return 'newly refused'
    if o['status'] != 0:
        return 'newly accepted'
    if n['px'] > o['px'] + tol_px and n['px'] > o['px'] * (1 + tol_rel):
        return 'worse'
    if o['px'] > n['px'] + tol_px and o['px'] > n['px'] * (1 + tol_rel):
        return 'better'
    return 'same'


def main():
    global _contents
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--old')
    ap.add_argument('--new')
    ap.add_argument('--seed', type=int, default=67)
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--csv')
    ap.add_argument('--keep')
    ap.add_argument('--only')
    ap.add_argument('--kind')
    ap.add_argument('--list', action='store_true')
    ap.add_argument('--tol-px', type=float, default=0.05)
    ap.add_argument('--tol-rel', type=float, default=0.2)
    ap.add_argument('--no-reg-option', action='store_true')
    ap.add_argument('--fault-px', type=float, default=1.0)
    a = ap.parse_args()
    rows = build_rows(a.seed) + volume_rows() + later_rows(a.seed)
    if a.only or a.kind:
        kinds = set(NEW_KINDS if a.kind == 'new' else (a.kind or '').split(','))
        keep = [r for r in rows if (not a.only or re.search(a.only, r.name)) and (not a.kind or r.kind in kinds)]
        # A row whose start (or the values it follows) is another row's result brings that row along.
        need = set(id(r) for r in keep)
        for r in keep:
            while isinstance(r.pre, Row) or r.follow is not None:
                r = r.pre if isinstance(r.pre, Row) else r.follow
                need.add(id(r))
        rows = [r for r in rows if id(r) in need]
    if a.no_reg_option:
        rows = [r for r in rows if r.front != 'reg_option']
    if a.list:
        for r in rows:
            print('%-60s %-9s %-10s %s' % (r.name, r.kind, r.front, r.line[:60]))
        print('%d rows' % len(rows))
        return 0
    if not a.old or not a.new:
        ap.error('--old and --new are needed')
    builds = {'old': programs(a.old), 'new': programs(a.new)}
    _contents = Contents()
    t0 = time.perf_counter()
    index = {id(r): i for i, r in enumerate(rows)}
    with tempfile.TemporaryDirectory() as tmp:
        work = a.keep or tmp
        os.makedirs(work, exist_ok=True)
        materialise(rows, work, _contents)
        print('%d rows, files made in %.0f s (seed %d)' % (len(rows), time.perf_counter() - t0, a.seed), flush=True)
        # A job is a chain: a row, then the rows that start from its result (in the same build).
        after = {}
        for r in rows:
            if isinstance(r.pre, Row):
                after.setdefault(id(r.pre), []).append(r)
            elif r.follow is not None:
                after.setdefault(id(r.follow), []).append(r)

        def chain(r):
            out = [r]
            for d in after.get(id(r), []):
                out += chain(d)
            return out

        jobs = []
        for b, (kvr, regopt) in builds.items():
            os.makedirs(os.path.join(work, 'out_' + b), exist_ok=True)
            for r in rows:
                if not isinstance(r.pre, Row) and r.follow is None:
                    jobs.append((b, chain(r), kvr, regopt))
        # The slow rows first, so that the last jobs do not run alone.
        jobs.sort(key=lambda j: (j[1][0].front != 'reg_option' or j[1][0].is_reg0(),
                                 j[1][0].kind not in ('volume', 'slab', 'roundtrip'), len(j[1]) == 1))
        results = {}

        def outname(b, r):
            return os.path.join(work, 'out_' + b, 'r%04d' % index[id(r)])

        def run_row(b, r, prog):
            res = {'status': 'no program', 'warnings': [], 'errors': [], 'mm': float('nan'), 'px': float('nan'),
                   'seconds': 0.0, 'start_px': float('nan'), 'diff_voxels': None, 'image_same': False,
                   'line': r.line}
            if prog is None:
                return res
            line = None
            if r.follow is not None:
                first = results.get((b, index[id(r.follow)]))
                line = None if first is None else advised_line(first['line'], first['errors'] + first['warnings'])
                if line is None:
                    res['status'] = 'no advice'
                    return res
                res['line'] = line
            pre = r.pre_path
            if isinstance(r.pre, Row):
                first = results.get((b, index[id(r.pre)]))
                if first is None or first['status'] != 0:
                    res['status'] = 'no start'
                    return res
                pre = r.pre.result_file(outname(b, r.pre))
            out = outname(b, r)
            status, warnings, errors, M, seconds = run_one(r, prog, out, pre, line)
            res.update(status=status, warnings=warnings, errors=errors, seconds=seconds)
            if M is None:
                if status == 0:
                    res['status'] = 'no result'
                return res
            if not r.refuse:
                res['mm'], res['px'] = errors_of(r, M)
            if pre is not None:
                res['start_px'] = errors_of(r, M, up.pc.read_kvr_matrix(pre))[1]
            if r.same_image_as is not None:
                res['diff_voxels'], res['image_same'] = image_difference(
                    r.same_image_as.image_file(outname(b, r.same_image_as)), r.image_file(out))
            return res

        def go(job):
            b, rows_of_chain, kvr, regopt = job
            for r in rows_of_chain:
                results[(b, index[id(r)])] = run_row(b, r, kvr if r.front == 'kvralign' else regopt)

        with ThreadPoolExecutor(max_workers=a.jobs) as ex:
            for _ in ex.map(go, jobs):
                pass
        for x in results.values():
            x['fault'] = ''
        for (b, i), x in results.items():
            if x['status'] != 'no program':
                x['fault'] = fault_of(rows[i], x, a.fault_px)
    table = []
    skipped = 0
    for i, r in enumerate(rows):
        o, n = results[('old', i)], results[('new', i)]
        if o['status'] == 'no program' or n['status'] == 'no program':
            skipped += 1
            continue
        v = verdict(o, n, a.tol_px, a.tol_rel)
        old_w = {masked(w) for w in o['warnings']}
        new_w = [w for w in n['warnings'] if masked(w) not in old_w]
        table.append((r, o, n, v, new_w))

    def show(title, items, extra):
        print('\n%s (%d)' % (title, len(items)))
        for r, o, n, v, new_w in items:
            print('  %-52s old %s, new %s%s' % (r.name, describe(o), describe(n), extra(o, n, new_w)))

    def describe(x):
        if x['status'] != 0:
            return 'status %s' % x['status']
        return '%.3f mm %.3f px' % (x['mm'], x['px'])

    show('WORSE', [t for t in table if t[3] == 'worse'], lambda o, n, w: '')
    show('better', [t for t in table if t[3] == 'better'], lambda o, n, w: '')
    show('NEWLY REFUSED', [t for t in table if t[3] == 'newly refused'],
         lambda o, n, w: '\n      ' + (n['errors'][0] if n['errors'] else '(no error line)'))
    show('NEWLY ACCEPTED', [t for t in table if t[3] == 'newly accepted'],
         lambda o, n, w: '\n      was: ' + (o['errors'][0] if o['errors'] else '(no error line)'))
    show('NEWLY WARNED', [t for t in table if t[4]], lambda o, n, w: ''.join('\n      ' + x for x in w))

    def fault_line(o, n, w):
        x = n['errors'][0] if n['errors'] and n['fault'] in ('refused', 'wording') else ''
        x = x or ('%s voxels differ' % n['diff_voxels'] if n['fault'] == 'image' else '')
        x = x or ('%.4g px from its start' % n['start_px'] if n['fault'] == 'start' else '')
        x = x or ('%.3f mm %.3f px' % (n['mm'], n['px']) if n['fault'] in ('off', 'silent') else '')
        if n['line'] != t_line.get(id(n)):
            x += '\n      run with the values given: ' + n['line']
        return '  [%s; old: %s]%s' % (n['fault'], o['fault'] or 'ok', '\n      ' + x if x else '')
    t_line = {id(t[2]): t[0].line for t in table}
    show('FAULTS of the new build', [t for t in table if t[2]['fault']], fault_line)
    # Per kind: the faults of each build by what they are.
    print('\nfaults per kind, old / new build')
    for kind in sorted({t[0].kind for t in table}):
        sel = [t for t in table if t[0].kind == kind]
        say = lambda k: ', '.join('%s %d' % (f, sum(t[k]['fault'] == f for t in sel))
                                  for f in sorted({t[k]['fault'] for t in sel} - {''})) or 'none'
        print('  %-9s %4d rows  old: %s;  new: %s' % (kind, len(sel), say(1), say(2)))
    # Per kind: the median source-pixel error of the rows both builds ran.
    print('\nper kind and front end: rows, refused old/new, faults old/new, median error in source pixels old/new')
    kinds = sorted({(t[0].kind, t[0].front, t[0].is_reg0()) for t in table})
    for kind, front, reg0 in kinds:
        sel = [t for t in table if (t[0].kind, t[0].front, t[0].is_reg0()) == (kind, front, reg0)]
        both = [t for t in sel if t[1]['status'] == 0 and t[2]['status'] == 0]
        med = lambda key: np.median([t[key][('px')] for t in both]) if both else float('nan')
        print('  %-9s %-10s %-4s %4d rows  refused %3d / %3d  faults %3d / %3d  median %8.3f / %8.3f px' % (
            kind, front, 'reg0' if reg0 else '', len(sel), sum(t[1]['status'] != 0 for t in sel),
            sum(t[2]['status'] != 0 for t in sel), sum(bool(t[1]['fault']) for t in sel),
            sum(bool(t[2]['fault']) for t in sel), med(1), med(2)))
    trips = [t for t in table if t[0].same_image_as is not None]
    if trips:
        print('\nimages given back with -pre 0 -Reg 0 (%d rows): byte for byte the first, old %d, new %d; '
              'voxels that differ, old %s, new %s' % (
                  len(trips), sum(t[1]['image_same'] for t in trips), sum(t[2]['image_same'] for t in trips),
                  sum(t[1]['diff_voxels'] or 0 for t in trips), sum(t[2]['diff_voxels'] or 0 for t in trips)))
    count = {v: sum(t[3] == v for t in table) for v in ('better', 'worse', 'same', 'newly refused',
                                                          'newly accepted', 'refused both', 'no advice')}
    new_faults = sum(bool(t[2]['fault']) and not t[1]['fault'] for t in table)
    print('\npairs %d, better %d, worse %d, same %d, newly refused %d, newly accepted %d, newly warned %d, '
          'faults old %d, new %d (%d new) (refused by both %d%s%s; %.0f s)' % (
              len(table), count['better'], count['worse'], count['same'], count['newly refused'],
              count['newly accepted'], sum(bool(t[4]) for t in table), sum(bool(t[1]['fault']) for t in table),
              sum(bool(t[2]['fault']) for t in table), new_faults, count['refused both'],
              ', advice not given in one build %d' % count['no advice'] if count['no advice'] else '',
              ', %d rows skipped: no reg_option' % skipped if skipped else '', time.perf_counter() - t0))
    if a.csv:
        with open(a.csv, 'w', newline='') as f:
            w = csv.writer(f)
            w.writerow(['pair', 'kind', 'front', 'options', 'old_options', 'new_options', 'target', 'source', 'mask', 'verdict',
                        'old_status', 'new_status', 'old_mm', 'new_mm', 'old_px', 'new_px', 'old_s', 'new_s',
                        'new_warnings', 'old_warnings', 'all_new_warnings', 'old_errors', 'new_errors',
                        'old_fault', 'new_fault', 'old_start_px', 'new_start_px', 'old_diff_voxels',
                        'new_diff_voxels', 'old_image_same', 'new_image_same'])
            for r, o, n, v, new_w in table:
                w.writerow([r.name, r.kind, r.front, r.line, o['line'] if o['line'] != r.line else '',
                            n['line'] if n['line'] != r.line else '', os.path.basename(r.target.path),
                            os.path.basename(r.source.path), os.path.basename(r.mask.path) if r.mask else '', v,
                            o['status'], n['status'], '%.4f' % o['mm'], '%.4f' % n['mm'], '%.4f' % o['px'],
                            '%.4f' % n['px'], '%.1f' % o['seconds'], '%.1f' % n['seconds'], ' | '.join(new_w),
                            ' | '.join(o['warnings']), ' | '.join(n['warnings']), ' | '.join(o['errors']),
                            ' | '.join(n['errors']), o['fault'], n['fault'], '%.4g' % o['start_px'],
                            '%.4g' % n['start_px'], '' if o['diff_voxels'] is None else o['diff_voxels'],
                            '' if n['diff_voxels'] is None else n['diff_voxels'],
                            int(o['image_same']) if r.same_image_as is not None else '',
                            int(n['image_same']) if r.same_image_as is not None else ''])
    return 1 if count['worse'] or count['newly refused'] or new_faults or any(t[4] for t in table) else 0


if __name__ == '__main__':
    sys.exit(main())
