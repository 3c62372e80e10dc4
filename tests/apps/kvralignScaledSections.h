#pragma once
// The example pairs with their headers scaled (pixels of k mm: sections of
// micrometre pixels, or the head as voxels of another size), the known map
// of the example slices measured in their pixels, and the values a refusal
// of the sampling says to give, put in place of a schedule's: shared by the
// tests of the unit an image is written in and of levels short of samples.

#include <nifti1_io.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

namespace kvralign_test {

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the data file `name` (relative to the sample data folder) with its
// header scaled by k: the pixel sizes, the slice thickness and the
// placement, qform and sform alike; then moved by `z` mm along z.
inline bool WriteScaled(const std::string& name, double k, const std::string& out, double z = 0.0) {
  nifti_image* nim = nifti_image_read(Data(name).c_str(), 1);
  if (nim == nullptr) return false;
  const float f = static_cast<float>(k);
  nim->dx *= f;
  nim->dy *= f;
  nim->dz *= f;
  for (int a = 1; a <= 3; ++a) nim->pixdim[a] *= f;
  nim->qoffset_x *= f;
  nim->qoffset_y *= f;
  nim->qoffset_z *= f;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      nim->qto_xyz.m[r][c] *= f;
      nim->sto_xyz.m[r][c] *= f;
    }
  nim->qoffset_z += static_cast<float>(z);
  nim->qto_xyz.m[2][3] += static_cast<float>(z);
  nim->sto_xyz.m[2][3] += static_cast<float>(z);
  nim->qto_ijk = nifti_mat44_inverse(nim->qto_xyz);
  nim->sto_ijk = nifti_mat44_inverse(nim->sto_xyz);
  const bool ok = nifti_set_filenames(nim, out.c_str(), 0, 0) == 0;
  if (ok) nifti_image_write(nim);
  nifti_image_free(nim);
  return ok && Exists(out);
}

struct ScaledPair {
  std::string target, source, mask;  // mask: empty for the head pair
};

// The example slices (brain2d: the T1 slice the target, the proton-density
// slice moved by its known map the source, the head mask), or with `head`
// the example head pair, with their headers times k, written as t<tag>,
// s<tag> and m<tag>.nii.gz in `dir`. False when a file was not written.
inline bool WriteScaledPair(const ScratchDir& dir, const std::string& tag, double k, ScaledPair* pair,
                            bool head = false) {
  pair->target = dir.File("t" + tag + ".nii.gz");
  pair->source = dir.File("s" + tag + ".nii.gz");
  pair->mask = head ? std::string() : dir.File("m" + tag + ".nii.gz");
  if (head) {
    return WriteScaled("head3d/t1.nii.gz", k, pair->target) &&
           WriteScaled("head3d/t1_moved.nii.gz", k, pair->source);
  }
  return WriteScaled("brain2d/t1_border20.nii.gz", k, pair->target) &&
         WriteScaled("brain2d/pd_r10x13y17.nii.gz", k, pair->source) &&
         WriteScaled("brain2d/mask_border20.nii.gz", k, pair->mask);
}

// The mask `like` (int16) holding 1 in pixels [x0, x0 + n) x [y0, y0 + n)
// and 0 elsewhere, written as `out`.
inline bool WriteBoxMask(const std::string& like, int x0, int y0, int n, const std::string& out) {
  nifti_image* nim = nifti_image_read(like.c_str(), 1);
  if (nim == nullptr) return false;
  bool ok = nim->datatype == DT_INT16;
  if (ok) {
    auto* v = static_cast<short*>(nim->data);
    for (int y = 0; y < nim->ny; ++y)
      for (int x = 0; x < nim->nx; ++x)
        v[y * nim->nx + x] = x >= x0 && x < x0 + n && y >= y0 && y < y0 + n ? 1 : 0;
    ok = nifti_set_filenames(nim, out.c_str(), 0, 0) == 0;
    if (ok) nifti_image_write(nim);
  }
  nifti_image_free(nim);
  return ok && Exists(out);
}

// Where a map (target world to source world, both headers k times the
// examples' identity) takes target pixel (i, j): in source pixels.
inline void InPixels(const float* m, double k, double i, double j, double* q) {
  for (int r = 0; r < 2; ++r) q[r] = (m[4 * r] * k * i + m[4 * r + 1] * k * j + m[4 * r + 3]) / k;
}

// The head of the example slices (mask_border20), as target pixels.
struct Head {
  std::vector<std::pair<int, int>> pixels;
  Head() {
    kvrImageDataT<short> mask;
    if (!kvr::OpenImageSafe(&mask, Data("brain2d/mask_border20.nii.gz"))) return;
    const int* n = mask.GetImageInfo()->iSize;
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i)
        if (mask.GetImageData()[i + static_cast<long>(n[0]) * j] > 0) pixels.emplace_back(i, j);
  }
};

// The mean distance in pixels over the head between a map of the example
// slices scaled by k and the known one: target pixel (i, j) lies at source
// pixel R (i - 110, j - 128) + (110, 128) + (13.094, 15.922), R by +10
// degrees. 1e9 when the head could not be read.
inline double PixelsOffKnown(const Head& head, const float* m, double k) {
  const double a = 10.0 * 3.14159265358979323846 / 180.0;
  double sum = 0.0;
  for (const auto& p : head.pixels) {
    double q[2];
    InPixels(m, k, p.first, p.second, q);
    const double x = p.first - 110.0, y = p.second - 128.0;
    const double u = std::cos(a) * x - std::sin(a) * y + 110.0 + 13.094;
    const double v = std::sin(a) * x + std::cos(a) * y + 128.0 + 15.922;
    sum += std::hypot(q[0] - u, q[1] - v);
  }
  return head.pixels.empty() ? 1e9 : sum / head.pixels.size();
}

// The slice schedule of docs/library.md for the generic front end.
inline const std::vector<std::string> kRegOptionSlices = {
    "-pre", "3", "-Reg", "5", "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1", "-sub", "1.2",
    "1.2", "1", "-sub", "0.75", "0.75", "1", "-steps", "20", "-150", "100", "50", "50", "-length", "0.5", "1.5",
    "0.8", "0.5", "0.2", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2", "-smootht", "-1", "-1", "-1",
    "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "1", "2", "32"};

// `args` run by the generic front end (in process, "-aff" before them,
// quiet: its status -1 on a refusal) or by the built kvralign ("-v 0"
// after them, in `cwd`: its status 1 on a refusal).
inline RunResult RunFrontEnd(bool regOption, const std::vector<std::string>& args, const std::string& cwd) {
  if (!regOption) return RunKvralign(Concat(args, {"-v", "0"}), cwd);
  const regtest::Outcome o = regtest::RunRegOption(Concat({"-aff"}, args), true);
  RunResult r;
  r.status = o.status;
  r.out = o.out;
  r.err = o.err;
  return r;
}

// `schedule` with its first run of the words `from` replaced by `to`.
inline std::vector<std::string> Replaced(std::vector<std::string> schedule, const std::vector<std::string>& from,
                                  const std::vector<std::string>& to) {
  for (std::size_t i = 0; i + from.size() <= schedule.size(); ++i) {
    if (!std::equal(from.begin(), from.end(), schedule.begin() + static_cast<long>(i))) continue;
    schedule.erase(schedule.begin() + static_cast<long>(i), schedule.begin() + static_cast<long>(i + from.size()));
    schedule.insert(schedule.begin() + static_cast<long>(i), to.begin(), to.end());
    return schedule;
  }
  return schedule;
}

// The values a refusal of the sampling says to give: every "-sub a b c",
// "-length a", "-masktdi a", "-maskrdi a" and "-MI a b c" after its count
// of samples ("fewer than"; the level it names as it stands comes before),
// or, where it counts none, after the voxels the schedule "suits".
inline std::vector<std::vector<std::string>> AdvisedOptions(const std::string& err) {
  std::vector<std::vector<std::string>> advised;
  std::size_t from = err.find("fewer than");
  if (from == std::string::npos) from = err.find(" suits ");
  if (from == std::string::npos) return advised;
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = from; i <= err.size(); ++i) {
    const char c = i < err.size() ? err[i] : ' ';
    if (c != ' ' && c != '\n') {
      word += c;
      continue;
    }
    while (!word.empty() && (word.back() == ':' || word.back() == ')' || word.back() == ',')) word.pop_back();
    if (!word.empty() && word.front() == '(') word.erase(0, 1);
    if (!word.empty()) words.push_back(word);
    word.clear();
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const int values = w == "-sub" || w == "-MI" ? 3 : (w == "-length" || w == "-masktdi" || w == "-maskrdi" ? 1 : 0);
    if (values == 0 || i + values >= words.size()) continue;
    std::vector<std::string> option{w};
    for (int v = 1; v <= values; ++v) {
      char* end = nullptr;
      std::strtod(words[i + v].c_str(), &end);
      if (end != words[i + v].c_str() && *end == '\0') option.push_back(words[i + v]);
    }
    if (static_cast<int>(option.size()) != values + 1) continue;
    advised.push_back(option);
    i += values;
  }
  return advised;
}

// `options` with the advised values in place of their own: the advised -sub
// levels replace every -sub, an advised -length the first level's value, an
// advised -masktdi, -maskrdi or -MI theirs (or added).
inline std::vector<std::string> WithAdvice(const std::vector<std::string>& options,
                                           const std::vector<std::vector<std::string>>& advised) {
  auto given = [&](const std::string& name) -> const std::vector<std::string>* {
    for (const auto& a : advised)
      if (a[0] == name) return &a;
    return nullptr;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& w = options[i];
    const int skip = (w == "-sub" || w == "-MI") ? 3 : (w == "-masktdi" || w == "-maskrdi") ? 1 : 0;
    if (skip > 0 && given(w) != nullptr) {
      i += skip;
      continue;
    }
    out.push_back(w);
    if (w == "-length" && given("-length") != nullptr && i + 1 < options.size()) {
      out.push_back((*given("-length"))[1]);
      ++i;
    }
  }
  for (const auto& a : advised)
    if (a[0] != "-length") out.insert(out.end(), a.begin(), a.end());
  return out;
}

// `schedule` (the README's 2-D line, as changed) with one step at each of
// its five levels: a run judged by its first lines is kept short.
inline std::vector<std::string> OneStepALevel(const std::vector<std::string>& schedule) {
  return Replaced(schedule, {"-steps", "20", "-150", "100", "50", "50"}, {"-steps", "1", "1", "1", "1", "1"});
}

// The map written to `aff` lies within half a pixel of the known one over
// the head of the example slices as sections of k mm pixels.
inline void ExpectOnTheKnownMap(const std::string& aff, double k) {
  float m[16];
  ASSERT_TRUE(kvrtest::ReadWrittenMatrix(aff, m));
  EXPECT_LT(PixelsOffKnown(Head(), m, k), 0.5);
}

// The values the refusal `err` gives, put into `options` as printed and run
// by `run` (a RunResult of the options, writing `aff`), end with status 0
// on the known map.
template <typename Run>
void ExpectTheAdviceLands(const Run& run, const std::vector<std::string>& options, const std::string& err,
                          const std::string& aff, double k) {
  const auto advised = AdvisedOptions(err);
  ASSERT_FALSE(advised.empty()) << err;
  const RunResult a = run(WithAdvice(options, advised));
  ASSERT_EQ(a.status, 0) << a.err;
  ExpectOnTheKnownMap(aff, k);
}

}  // namespace kvralign_test
