#!/usr/bin/python3
"""Slabs beside the example head under a schedule, either role, in either front end: where they land.

usage: slab_schedules.py BUILD [--roles target,source] [--fronts kvr,opt] [--quick] [--jobs N]
                         [--opt-line LINE] [--kvr-line LINE] [--only REGEX] [--work DIR]

Slabs of 100 x 100 voxels of 2 mm in their plane and 3, 4, 8 or 12 slices (--quick: 3 and 12) of 1,
2 or 3 mm, their normal along z turned 0, 30 or 60 degrees (--quick: 0 and 30) about (1, 0.3, 0),
centred 20 mm below, through and 20 mm above the head's centre, cut (linear) from
examples/head3d/t1.nii.gz as the target beside t1_moved.nii.gz, or from t1_moved.nii.gz (where the
known map carries that centre) as the source beside t1.nii.gz; the known map is
examples/head3d/t1_moved.truth.txt (about 25 mm and 6 degrees). BUILD/apps/kvralign/kvralign runs
--kvr-line (the README's 3-D line), BUILD/examples/library/kvr_example_reg_option -aff --opt-line
(examples/library/register_head.cpp's line). A refusal that gives "-sub" values is run again with
them in place of the line's. Errors: mean mm over the target's voxels above a tenth of its range (a
volume target: those the known map takes inside the slab) between the known and the found map, and
its part along the slab's normal. The figures of docs/library.md's slab paragraph are its --quick rows.
"""
import argparse, os, re, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor
import numpy as np, nibabel as nib
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slab_advice as sa, unseen_pairs as up
REG_3D = '-Reg 2 -sub 10 10 10 -sub 6 6 6 -steps 10 8 -length 0.5 1 -linesearch 1'
ap = argparse.ArgumentParser()
ap.add_argument('build'); ap.add_argument('--roles', default='target,source'); ap.add_argument('--fronts', default='kvr,opt')
ap.add_argument('--quick', action='store_true'); ap.add_argument('--jobs', type=int, default=2)
ap.add_argument('--opt-line', default=REG_3D); ap.add_argument('--kvr-line', default=up.OPTS_3D)
ap.add_argument('--only'); ap.add_argument('--work', default=None)
a = ap.parse_args()
W = a.work or tempfile.mkdtemp(prefix='slab_schedules_'); os.makedirs(W, exist_ok=True)
KVR = os.path.join(a.build, 'apps/kvralign/kvralign'); OPT = os.path.join(a.build, 'examples/library/kvr_example_reg_option')
T1P = os.path.join(sa.EX, 't1.nii.gz'); MVP = os.path.join(sa.EX, 't1_moved.nii.gz')
TR = sa.TRUTH
fg = {}
def foreground(img):
    d = np.asanyarray(img.dataobj).astype(float)
    idx = np.argwhere(d > d.min() + 0.1 * (d.max() - d.min())).astype(float)
    return img.affine @ np.c_[idx, np.ones(len(idx))].T
def err(M, target_img, slab_img, role):
    key = target_img.get_filename()
    if key not in fg: fg[key] = foreground(target_img)
    w = fg[key]
    if role == 'source':
        ijk = np.linalg.solve(slab_img.affine, TR @ w)[:3]
        n = np.array(slab_img.shape, float)[:, None]
        w = w[:, np.all((ijk > -0.5) & (ijk < n - 0.5), axis=0)]
    d = (TR @ w - M @ w)[:3]
    L = slab_img.affine[:3, :3]; nrm = L[:, 2] / np.linalg.norm(L[:, 2])
    if role == 'target':  # normal in the source's world
        nrm = TR[:3, :3] @ nrm; nrm /= np.linalg.norm(nrm)
    return float(np.sqrt((d ** 2).sum(0)).mean()), float(np.abs(nrm @ d).mean())
def run(front, t, s, line, out):
    cmd = ([KVR] if front == 'kvr' else [OPT, '-aff']) + ['-target', t, '-source', s, '-o', out, '-notsaveimage'] + (['-v', '0'] if front == 'kvr' else []) + line.split()
    if os.path.exists(out + '.AFF'): os.remove(out + '.AFF')
    p = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS='1'))
    return p.returncode, [l for l in (p.stderr + p.stdout).splitlines() if l.startswith(('error', 'warning'))]
cases = []
counts = (3, 12) if a.quick else (3, 4, 8, 12)
angles = (0, 30) if a.quick else (0, 30, 60)
for n in counts:
    for mm in (1.0, 2.0, 3.0):
        for ang in angles:
            for dz in (-20.0, 0.0, 20.0):
                R = up.rotation((1.0, 0.3, 0.0), ang) if ang else np.eye(3)
                for role in a.roles.split(','):
                    name = '%s_n%d_%gmm_a%d_z%+d' % (role, n, mm, ang, dz)
                    path = os.path.join(W, name + '.nii.gz')
                    if role == 'source':
                        centre = (TR @ np.r_[sa.HEAD_CENTRE + np.array([0, 0, dz]), 1])[:3]
                        A = sa.grid(R, (2.0, 2.0, mm), (100, 100, n), centre)
                        if not os.path.exists(path): sa.save(sa.resample(sa.MV, A, (100, 100, n)), A, path)
                        t, s = T1P, path
                    else:
                        centre = sa.HEAD_CENTRE + np.array([0, 0, dz])
                        A = sa.grid(R, (2.0, 2.0, mm), (100, 100, n), centre)
                        if not os.path.exists(path): sa.save(sa.resample(sa.T1, A, (100, 100, n)), A, path)
                        t, s = path, MVP
                    for front in a.fronts.split(','):
                        if a.only and not re.search(a.only, name + '_' + front): continue
                        cases.append((name, front, role, t, s, path))
def job(c):
    name, front, role, t, s, path = c
    line = a.kvr_line if front == 'kvr' else a.opt_line
    out = os.path.join(W, 'o_%s_%s' % (name, front))
    rc, lines = run(front, t, s, line, out)
    r = {'rc': rc, 'lines': lines}
    tim, sim = nib.load(t), nib.load(path)
    if rc == 0 and os.path.exists(out + '.AFF'):
        r['e'] = err(sa.read_matrix(out), tim, sim, role)
    adv = sa.advice_of(lines)
    if adv:
        given = re.sub(r'(-sub \S+ \S+ \S+ ?)+', adv + ' ', line)
        rc2, l2 = run(front, t, s, given, out + '_adv')
        r.update(arc=rc2, alines=l2)
        if rc2 == 0 and os.path.exists(out + '_adv.AFF'): r['ae'] = err(sa.read_matrix(out + '_adv'), tim, sim, role)
    return c, r
with ThreadPoolExecutor(a.jobs) as ex:
    res = list(ex.map(job, cases))
tot = {}
for c, r in res:
    name, front = c[0], c[1]
    e, ae = r.get('e'), r.get('ae')
    said = [re.sub(r'/tmp/\S+', 'F', l) for l in r['lines'] + r.get('alines', []) if True]
    silent_off = (r['rc'] == 0 and e[0] > 2.0 and not any(l.startswith('warning') and 'samples for' not in l for l in r['lines']))
    adv_off = ('arc' in r and (ae is None or ae[0] > 2.0))
    k = (front, c[2])
    t = tot.setdefault(k, [0, 0, 0, 0, 0])
    t[0] += 1; t[1] += r['rc'] == 0 and e[0] > 2.0; t[2] += silent_off; t[3] += 'arc' in r; t[4] += adv_off
    print('%-30s %-3s rc %s %-12s adv %-3s %-12s %s' % (name, front, r['rc'], '%.2f/%.2f' % e if e else '-', r.get('arc', '-'), '%.2f/%.2f' % ae if ae else '-',
          ' | '.join(l[:110] for l in said)))
for k, t in sorted(tot.items()):
    print('%s %s: runs %d, status-0 off >2mm %d (with no warning but samples-for %d), refused w/ advice %d, advice off/failed %d' % (k + tuple(t)))
