// The generic front end run in-process: refused command lines with their
// status and error line and no result file, the files of a run, "-value",
// the help text, a known affine map recovered on the head pair, and the
// free-form kind run past the affine-only set-up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/kvralignChecker.h"
#include "apps/kvralignSmallImages.h"
#include "apps/kvralignTestSupport.h"
#include "kvrConsole.h"
#include "kvrDecimalCommaLocale.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrPlacedHeadPair.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricRMS.h"
#include "kvrPlacedSlicePair.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegOptimizerSetup.h"
#include "kvrRegOption.h"
#include "kvrRegOptionParsers.h"
#include "kvrRegSave.h"
#include "kvrRegSetup.h"
#include "image/kvrImageFileTestUtils.h"
#include "kvrRegOptionRun.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceMaskFixtures.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFactory.h"
#include "kvrTransformFields.h"

namespace {

std::string Data(const std::string& name) { return std::string(KVR_DATA_DIR) + "/" + name; }

const std::string kSlice = Data("brain2d/t1_border20.nii.gz");
const std::string kSlicePd = Data("brain2d/pd_border20.nii.gz");
const std::string kSliceMoved = Data("brain2d/pd_r10x13y17.nii.gz");
const std::string kSliceMask = Data("brain2d/mask_border20.nii.gz");
const std::string kHead = Data("head3d/t1.nii.gz");
const std::string kHeadMoved = Data("head3d/t1_moved.nii.gz");
const std::string kHeadTruth = Data("head3d/t1_moved.truth.txt");

using Scratch = kvrtest::ScratchDir;

using regtest::Outcome;
using regtest::RunRegOption;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry of the folder with its bytes ("FIFO" for a FIFO).
std::map<std::string, std::vector<unsigned char>> FolderBytes(const Scratch& dir) {
  std::map<std::string, std::vector<unsigned char>> state;
  for (const std::string& name : dir.Names()) {
    struct stat st;
    if (::lstat(dir.File(name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      state[name] = {'F', 'I', 'F', 'O'};
    else
      state[name] = kvrtest::ReadBytes(dir.File(name));
  }
  return state;
}

// Every refusal: its status, its exact line, and nothing in the output folder.
TEST(RegOption, RefusedCommandLinesReportAndWriteNothing) {
  const std::string missing = "/nonexistent/kvr/image.nii.gz";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the images and "-o <dir>/out"
    bool target, source;
    int status;
    std::string line;  // the whole of standard error's last line
  };
  const Case cases[] = {
      {"no target", {}, false, true, -1, "error: please set -target "},
      {"unreadable target", {"-target", missing}, false, true, -1, "error: open target image " + missing + "\n"},
      {"unreadable source", {"-source", missing}, true, false, -1, "error: open source image " + missing + "\n"},
      // A picture file is pointed to the recipe that makes an image of it.
      {"picture file as the target", {"-target", "@/section.png"}, false, true, -1,
       "error: open target image @/section.png: a picture file, which is not read; convert it to .nii.gz with the "
       "picture recipe of docs/kvralign.md (\"To convert a picture\"), which puts it in the slice's pixel order with "
       "its pixel size\n"},
      {"picture file as the source mask", {"-maskr", "@/mask.TIF"}, true, true, -1,
       "error: open source mask image @/mask.TIF: a picture file, which is not read; convert it to .nii.gz with the "
       "picture recipe of docs/kvralign.md (\"To convert a picture\"), which puts it in the slice's pixel order with "
       "its pixel size\n"},
      {"unreadable target mask", {"-maskt", missing}, true, true, -1,
       "error: open target mask image " + missing + "\n"},
      {"unreadable source mask", {"-maskr", missing}, true, true, -1,
       "error: open source mask image " + missing + "\n"},
      {"free-form kind", {"-ffd"}, true, true, -1,
       "error: the free-form kind (-ffd) is not run here: this front end runs the rigid and affine kinds (-rig, -scale, "
       "-skew, -aff); free-form registration is built from the library's classes (README, \"The kvr library\")\n"},
      {"locally affine kind", {"-localaffines"}, true, true, -1,
       "error: the locally affine kind (-localaffines, -localmatrix) is not run here: this front end runs the rigid and "
       "affine kinds (-rig, -scale, -skew, -aff); locally affine registration is built from the library's classes "
       "(README, \"The kvr library\")\n"},
      {"missing pre-transformation", {"-pre", "0", "/nonexistent/pre.AFF"}, true, true, -1,
       "error: read transform file /nonexistent/pre.AFF fail \n"},
      {"pre-alignment units digit 4", {"-pre", "14"}, true, true, -1,
       "error: unknown iPreType 14: -pre takes 0 to 99, the units digit 0 (a transformation file), 1 (identity), 2 "
       "(image centres) or 3 (intensity centres), the tens digit the rotation centre\n"},
      {"negative pre-alignment", {"-pre", "-5"}, true, true, -1,
       "error: unknown iPreType -5: -pre takes 0 to 99, the units digit 0 (a transformation file), 1 (identity), 2 "
       "(image centres) or 3 (intensity centres), the tens digit the rotation centre\n"},
      // Values that would run and fail at every evaluation are refused first.
      {"MI type 4", {"-MI", "1", "4", "32"}, true, true, -1,
       "error: option -MI: the MI type 4 is neither 1 (MI) nor 2 (normalised MI)\n"},
      // An option whose values the line ends before, and a list with no
      // value, are refused rather than passed over with a warning (the run
      // went on with the defaults, status 0).
      {"-MI cut short", {"-MI", "3"}, true, true, -1,
       "error: option -MI needs three values (the pdf type, the MI type and the number of histogram bins), but the "
       "command line ends at: -MI 3\n"},
      {"-MI one value short", {"-MI", "3", "2"}, true, true, -1,
       "error: option -MI needs three values (the pdf type, the MI type and the number of histogram bins), but the "
       "command line ends at: -MI 3 2\n"},
      {"-value without its text", {"-value"}, true, true, -1,
       "error: option -value needs a value (the text written beside the similarity), but the command line ends at: "
       "-value\n"},
      {"-Reg without its count", {"-Reg"}, true, true, -1,
       "error: option -Reg needs a value (the number of registration levels), but the command line ends at: -Reg\n"},
      {"-sub cut short", {"-sub", "4", "4"}, true, true, -1,
       "error: option -sub needs three values (the sampling spacings along x, y and z), but the command line ends "
       "at: -sub 4 4\n"},
      {"-pre r cut short", {"-pre", "r", "1", "2"}, true, true, -1,
       "error: option -pre needs four values (r and three along x, y and z), but the command line ends at: -pre r 1 "
       "2\n"},
      {"-pre 0 without its file", {"-pre", "0"}, true, true, -1,
       "error: option -pre 0 needs the name of a transformation file\n"},
      {"-JE without its bins", {"-JE"}, true, true, -1,
       "error: option -JE needs a value (the number of histogram bins), but the command line ends at: -JE\n"},
      {"-vptest cut short", {"-vptest", "1", "@/t.nii.gz"}, true, true, -1,
       "error: option -vptest needs three values (the weight, a volume image and the standard deviation), but the "
       "command line ends at: -vptest 1 @/t.nii.gz\n"},
      {"-masktdi without its value", {"-masktdi"}, true, true, -1,
       "error: option -masktdi needs a value (the dilation in mm), but the command line ends at: -masktdi\n"},
      {"-maskrdi without its value", {"-maskrdi"}, true, true, -1,
       "error: option -maskrdi needs a value (the dilation in mm), but the command line ends at: -maskrdi\n"},
      {"-steps without values", {"-steps"}, true, true, -1,
       "error: option -steps needs at least one value, one per level, but the command line ends there\n"},
      {"-mmi followed by an option", {"-mmi", "-notsaveimage"}, true, true, -1,
       "error: option -mmi needs at least one value, one per level, but the option -notsaveimage follows it\n"},
      {"-maskt without its name", {"-maskt"}, true, true, -1, "error: option -maskt needs an image name\n"},
      {"mixture weight in [-1, 0)", {"-mmi", "-0.5"}, true, true, -1,
       "error: option -mmi -0.5: a weight in [-1, 0) selects the spatially encoded mutual information, which a "
       "registration cannot evaluate (its similarity is 0 everywhere); -mmi takes weights below -1 or of 0 and "
       "above\n"},
      {"intermediate images of interpolation 7", {"-midresult", "7"}, true, true, -1,
       "error: option -midresult 7: the interpolation must be 0 (nearest voxel), 1 (linear) or 3 (cubic B-spline)\n"},
      // A level whose similarity does not change wherever the search goes, or
      // that has no sample at its start, saves nothing.
      // An image of one intensity (a single voxel here) gives a level nothing
      // to register by: refused before the first level.
      {"one voxel", {"-target", "@/one.nii.gz", "-source", "@/one.nii.gz"}, false, false, 1,
       "error: the target image @/one.nii.gz holds the one intensity 100 in every pixel: there is nothing to "
       "register it by (an empty or failed scan?)\n"},
      {"one voxel as multi-slice data", {"-target", "@/one.nii.gz", "-source", "@/one.nii.gz", "-multislice"}, false,
       false, 1,
       "error: the target image @/one.nii.gz holds the one intensity 100 in every pixel: there is nothing to "
       "register it by (an empty or failed scan?)\n"},
      {"preset intensity range above every intensity", {"-MIIB", "5", "20000", "30000"}, true, true, 1,
       "samples hold different values, but the measure gives them all one value (its histogram puts every intensity "
       "in one bin)\nerror: the registration failed at level 1; no result saved\n"},
      // Levels whose samples all fall in the background are skipped; a run
      // with no other level has nothing to compare.
      {"no level with anything to compare", {"-target", "@/sparse_t.nii.gz", "-source", "@/sparse_s.nii.gz", "-sub",
                                             "6", "6", "6"},
       false, false, 1,
       "error: no level of the run has anything to compare: the samples of its level all hold one value (see the "
       "warnings above); no result saved\n"},
      // Whether a sample of the target falls exactly on the slice's plane is
      // a matter of rounding: refused before the levels.
      {"volume target, one-slice source", {"-target", kHead, "-source", "@/slice.nii.gz"}, false, false, 1,
       "error: the source image @/slice.nii.gz has a single voxel along its third grid axis (one slice) and the "
       "target image " + kHead + " is a volume: a 3-D registration compares each sample of the target with the source "
       "where it maps to, and a slice holds those of its own plane only; register a volume onto a volume, or a slice "
       "onto a slice\n"},
      // Images that do not overlap at the start: how far apart their
      // centres are, and the pre-alignments that start them together.
      {"images 300 mm apart", {"-target", "@/blob.nii.gz", "-source", "@/blob_far.nii.gz"}, false, false, 1,
       "error: optimization failed: no sample of the target maps inside the source at the current transformation "
       "(the images do not overlap, or the masks leave no sample): the centre of the target's grid maps about 300 mm "
       "from the centre of the source's, outside the source; -pre 2 (the grids' centres) or -pre 3 (the intensity "
       "centres) starts the two together\nerror: the registration failed at level 1; no result saved\n"},
      // Images apart as level 2 begins (level 1, every voxel, compares the
      // overlap of the last columns of a blob beside the other and hardly
      // moves; level 2's samples 40 mm apart all miss the source): the
      // pre-alignments start a run, not a later level. (16 bins: level 1's
      // 960 samples fill them; with 64 both levels would fall short of 16
      // samples a bin, and the run is refused for its sampling.)
      {"images apart as level 2 begins",
       {"-target", "@/blob.nii.gz", "-source", "@/blob_beside.nii.gz", "-aff", "-Reg", "2", "-sub", "2", "2", "2.5",
        "-sub", "40", "40", "40", "-steps", "1", "1", "-length", "0.01", "0.01", "-MI", "1", "2", "16"},
       false, false, 1,
       " mm from the centre of the source's, outside the source\nerror: the registration failed at level 2; no result "
       "saved\n"},
      // Images that overlap as a level begins, taken apart by its own search
      // (steps far too long for the blob): the line names the level and what
      // holds the search (8 bins, which the blob's samples fill).
      {"images moved apart by the search of level 2",
       {"-target", "@/blob.nii.gz", "-source", "@/blob.nii.gz", "-aff", "-Reg", "2", "-steps", "2", "3", "-length",
        "0.2", "1000", "-linesearch", "0", "-MI", "1", "2", "8"},
       false, false, 1,
       "mm from where the level started it; a shorter -length or fewer -steps at level 2 holds it\nerror: the "
       "registration failed at level 2; no result saved\n"},
      // A run started by the centres and put apart by an explicit shift: the
      // pre-alignments that start the two together are not offered again.
      {"images centred then shifted 1000 mm apart",
       {"-target", "@/blob.nii.gz", "-source", "@/blob.nii.gz", "-aff", "-pre", "12", "-pre", "t", "0", "0", "1000"},
       false, false, 1,
       "(the images do not overlap, or the masks leave no sample): the centre of the target's grid maps about 1000 "
       "mm from the centre of the source's, outside the source\nerror: the registration failed at level 1; no result "
       "saved\n"},
      {"25 levels", {"-Reg", "25"}, true, true, -1,
       "error: option -Reg 25: the number of registration levels must lie in 0..20\n"},
      {"10 extra pairs", {"-mimg", "10"}, true, true, -1,
       "error: option -mimg 10: the number of extra image pairs must lie in 1..9\n"},
      {"intensity mode 9", {"-MIIB", "9"}, true, true, -1,
       "error: option -MIIB 9: the intensity range mode must be 1 (NORMAL), 2 (MASK), 3 (EXCLUDE2PERCENT), 4 "
       "(MASKEXCLUDE2PERCENT) or 5 (PRESET from to)\n"},
      {"preset range with one value", {"-MIIB", "5", "10"}, true, true, -1,
       "error: option -MIIB 5 needs two numbers, the intensity range from and to\n"},
      // The names of every file the run would write are checked before the
      // work: status -1, no level run.
      {"value without a file", {"-value", "tag", "-o", ""}, true, true, -1,
       "error: -value needs a file to append to (-o)\n"},
      {"no save name", {"-o", ""}, true, true, -1, "error: no name to save the results under (-o)\n"},
      // A save name with no file name of its own would write hidden files
      // named by their extensions alone (@/.AFF, @/.nii.gz).
      {"save name that is a folder", {"-o", "@/"}, true, true, -1,
       "error: the save name \"@/\" has no file name: its results would be hidden files named by their extensions "
       "alone; give one, as \"@/res\"\n"},
      {"save name that is an extension alone", {"-o", "@/.aff"}, true, true, -1,
       "error: the save name \"@/.aff\" has no file name: its results would be hidden files named by their "
       "extensions alone; give one, as \"@/res.aff\"\n"},
      {"folder that does not exist", {"-o", "/nonexistent/kvr/out"}, true, true, -1,
       "error: cannot write the result /nonexistent/kvr/out.AFF: the folder /nonexistent/kvr does not exist\n"},
      {"value appended in a folder that does not exist", {"-value", "tag", "-o", "@/none/scores.txt"}, true, true,
       -1, "error: cannot write the result @/none/scores.txt: the folder @/none does not exist\n"},
      {"intermediate image name that is a FIFO", {"-midresult"}, true, true, -1,
       "error: @/out_4.nii.gz is not a regular file\n"},
      {"sampling too fine", {"-sub", "0.05", "0.05", "0.05"}, true, true, 1,
       "error: level 1 cannot be set up; no result saved\n"},
      {"sampling spacing 0", {"-sub", "2", "0", "2"}, true, true, -1,
       "error: option -sub 2 0 2: a sampling spacing of 0 has no meaning (positive values are millimetres, the fourth "
       "in the image's time unit; negative ones count pixels)\n"},
      {"time sampling that reads as 0", {"-sub", "2", "2", "2", "-0"}, true, true, -1,
       "error: option -sub 2 2 2 -0: a sampling spacing of 0 has no meaning (positive values are millimetres, the "
       "fourth in the image's time unit; negative ones count pixels)\n"},
      {"smoothing too wide", {"-smootht", "1e30"}, true, true, 1,
       "error: the images of level 1 cannot be prepared; no result saved\n"},
      {"singular pre-alignment", {"-pre", "s", "0", "0", "0"}, true, true, -1,
       "error: the pre-alignment gives a singular transformation\n"},
      // Special files are refused before they are opened (a FIFO would block).
      {"FIFO target", {"-target", "@/pipe.nii.gz"}, false, true, -1, "error: open target image @/pipe.nii.gz\n"},
      {"FIFO source mask", {"-maskr", "@/pipe.nii.gz"}, true, true, -1,
       "error: open source mask image @/pipe.nii.gz\n"},
      {"FIFO pre-transformation", {"-pre", "0", "@/pipe.AFF"}, true, true, -1,
       "error: read transform file @/pipe.AFF fail \n"},
      // A result over an input image is refused before the work.
      {"result over the target", {"-target", "@/t.nii.gz", "-o", "@/t"}, false, true, -1,
       "error: the result file @/t.nii.gz is the input image @/t.nii.gz; nothing written\n"},
      {"result over the source", {"-source", "@/t.nii.gz", "-o", "@/t"}, true, false, -1,
       "error: the result file @/t.nii.gz is the input image @/t.nii.gz; nothing written\n"},
      {"result over the target mask", {"-maskt", "@/t.nii.gz", "-o", "@/t"}, true, true, -1,
       "error: the result file @/t.nii.gz is the input image @/t.nii.gz; nothing written\n"},
      // The file "-value" appends to gets the same checks: never an input,
      // never a special file (a FIFO is not waited on).
      {"similarity appended to the target", {"-target", "@/t.nii.gz", "-value", "tag", "-o", "@/t.nii.gz"}, false,
       true, -1, "error: the result file @/t.nii.gz is the input image @/t.nii.gz; nothing written\n"},
      {"similarity appended to the source", {"-source", "@/t.nii.gz", "-value", "tag", "-o", "@/t.nii.gz"}, true,
       false, -1, "error: the result file @/t.nii.gz is the input image @/t.nii.gz; nothing written\n"},
      {"similarity appended to a FIFO", {"-value", "tag", "-o", "@/pipe.AFF"}, true, true, -1,
       "error: @/pipe.AFF is not a regular file\n"},
      // An option where a name belongs is refused before anything is read.
      {"save name that is an option", {"-o", "-notsaveimage"}, true, true, -1,
       "error: option -o needs the save name of the results, not the option -notsaveimage\n"},
      {"no save name after -o", {"-o"}, true, true, -1, "error: option -o needs the save name of the results\n"},
      {"target name that is an option", {"-target", "-aff"}, false, true, -1,
       "error: option -target needs an image name, not the option -aff\n"},
      {"source name that is an option", {"-source", "-maskt", "@/t.nii.gz"}, true, false, -1,
       "error: option -source needs an image name, not the option -maskt\n"},
      {"mask name that is an option", {"-maskr", "-notsaveimage"}, true, true, -1,
       "error: option -maskr needs an image name, not the option -notsaveimage\n"},
      {"pre-transformation name that is an option", {"-pre", "0", "-notsaveimage"}, true, true, -1,
       "error: option -pre 0 needs the name of a transformation file, not the option -notsaveimage\n"},
      {"pair image name that is an option", {"-mimg", "1", "@/t.nii.gz", "-notsaveimage"}, true, true, -1,
       "error: option -mimg 1 needs image names, not the option -notsaveimage\n"},
      {"volume image name that is an option", {"-vpref", "1", "-notsaveimage", "2"}, true, true, -1,
       "error: option -vpref needs the name of a volume image, not the option -notsaveimage\n"},
      // A region of interest with no pixel of the target is refused before
      // the levels run (it used to be walked sample by sample).
      {"region beyond the target", {"-roi", "1000", "1000", "1000", "-ROI", "2000", "2000", "2000"}, true, true, -1,
       "error: the region of interest (1000,1000,1000) to (2000,2000,2000) holds no pixel of the target, whose "
       "pixels run from (0,0,0) to (220,256,0)\n"},
      {"region before the target", {"-roi", "-5", "-5", "0", "-ROI", "-50", "20", "0"}, true, true, -1,
       "error: the region of interest (-5,-5,0) to (-50,20,0) holds no pixel of the target, whose pixels run from "
       "(0,0,0) to (220,256,0)\n"},
      {"region beside the slice", {"-roi", "0", "0", "1", "-ROI", "20", "20", "3"}, true, true, -1,
       "error: the region of interest (0,0,1) to (20,20,3) holds no pixel of the target, whose pixels run from "
       "(0,0,0) to (220,256,0)\n"},
      // A mask whose plane is not its image's, a plain 2-D mask of another
      // size than its slice, a profile as the source of a slice: refused
      // before the run, naming the files (they failed in the levels, or ran
      // off the alignment).
      {"target mask 5 mm off its plane",
       {"-target", "@/placed_target.nii.gz", "-source", "@/placed_moved.nii.gz", "-maskt", "@/mask_5mm.nii.gz"}, false,
       false, -1,
       "error: the plane of the target mask (-maskt) @/mask_5mm.nii.gz is not that of the target image "
       "@/placed_target.nii.gz (it lies 5 mm from its centre, more than half the slice thickness of 1 mm): a mask selects the pixels "
           "of its image's plane, and this one would select none or the wrong ones; give the mask its image's "
           "header\n"},
      {"source mask tilted 30 degrees",
       {"-target", "@/placed_target.nii.gz", "-source", "@/placed_moved.nii.gz", "-maskr", "@/mask_tilted30.nii.gz"},
       false, false, -1,
       "error: the plane of the source mask (-maskr) @/mask_tilted30.nii.gz is not that of the source image "
       "@/placed_moved.nii.gz (it is tilted by 30 degrees to it, more than 1 degree): a mask selects the pixels of its image's "
           "plane, and this one would select none or the wrong ones; give the mask its image's header\n"},
      {"source mask in the target's plane beside a tilted source",
       {"-target", "@/placed_target.nii.gz", "-source", "@/source_tilted20.nii.gz", "-maskr", "@/placed_mask.nii.gz"},
       false, false, -1,
       "error: the plane of the source mask (-maskr) @/placed_mask.nii.gz is not that of the source image @/source_tilted20.nii.gz (it is tilted by 20 degrees to it, more than 1 "
           "degree): a mask selects the pixels of its image's plane, and this one would select none or the wrong "
           "ones; give the mask its image's header\n"},
      {"plain 2-D mask of another size than its slice", {"-maskt", "@/mask_plain_small.nii.gz"}, true, true, -1,
       "error: the target mask (-maskt) @/mask_plain_small.nii.gz is a picture of 100 x 100 pixels and the "
       "target image " + kSlice +
           " a picture of 221 x 257: the mask of a picture is taken on the picture's pixels, in their order, only "
           "when it has as many; give the mask the picture's size\n"},
      {"profile as the source of a slice", {"-source", "@/profile.nii.gz"}, true, false, 1,
       "error: the source image @/profile.nii.gz is a profile (one line of 221 pixels) and the target image " +
           kSlice +
           " is a slice: a sample of the target maps inside the source only on the source's line, so the two do "
           "not overlap; register a profile onto a profile, or give the slice it was taken from as the source\n"},
  };
  // "@/" stands for the output folder, which holds a FIFO posing as an image
  // and as a transformation, a copy of the target to run on, a one-voxel
  // image, one slice of the head on the head's grid, blobs that a 6 mm
  // sampling misses (kvralign_test::SparseBlobs, and moved) and a blob with
  // its copy 300 mm away and 16 mm away.
  kvrImageDataT<short> head;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  const kvrImageDataT<short> slice = kvralign_test::OneSliceOf(head, 30);
  const kvrImageDataT<short> voxel = kvralign_test::OneVoxel(100);
  const kvrImageDataT<short> sparse = kvralign_test::SparseBlobs();
  const kvrImageDataT<short> sparseMoved = kvralign_test::SparseBlobs(2.0f, -1.0f);
  const kvrImageDataT<short> blob = kvralign_test::SmallImage(0.0f, false);
  kvrImageDataT<short> far = blob;  // 300 mm further along z
  {
    kvrImageInfo info = *far.GetImageInfo();
    info.fQz += 300.0f;
    info.UpdateOrientationInfo(-2);
    far.SetImageInfo(&info);
  }
  kvrImageDataT<short> beside = blob;  // 16 mm further along x: the last four columns overlap
  {
    kvrImageInfo info = *beside.GetImageInfo();
    info.fQx += 16.0f;
    info.UpdateOrientationInfo(-2);
    beside.SetImageInfo(&info);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    auto expand = [&dir](std::string text) {
      for (std::size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at + 1))
        text.replace(at, 1, dir.path());
      return text;
    };
    ASSERT_TRUE(kvrtest::WriteSliceMaskFixtures(dir.path(), kSliceMask, kSliceMoved, kSlice));
    ASSERT_EQ(::mkfifo(dir.File("pipe.nii.gz").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.File("pipe.AFF").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.File("out_4.nii.gz").c_str(), 0644), 0);
    kvrtest::WriteBytes(dir.File("t.nii.gz"), kvrtest::ReadBytes(kSlice));
    ASSERT_TRUE(kvr::SaveImage<short>(&slice, 15, dir.File("slice.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&voxel, 15, dir.File("one.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&sparse, 15, dir.File("sparse_t.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&sparseMoved, 15, dir.File("sparse_s.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&blob, 15, dir.File("blob.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&far, 15, dir.File("blob_far.nii.gz")));
    ASSERT_TRUE(kvr::SaveImage<short>(&beside, 15, dir.File("blob_beside.nii.gz")));
    const std::set<std::string> before = dir.Names();
    const auto bytes = FolderBytes(dir);
    // A row's own save name stands alone (two -o are refused).
    const bool named = std::find(c.args.begin(), c.args.end(), "-o") != c.args.end();
    std::vector<std::string> args{"-Reg", "1", "-steps", "1"};
    if (!named) args = Concat({"-o", dir.File("out")}, args);
    if (c.target) args = Concat({"-target", kSlice}, args);
    if (c.source) args = Concat({"-source", kSliceMoved}, args);
    std::vector<std::string> more;
    for (const std::string& a : c.args) more.push_back(expand(a));
    Outcome o;
    {
      const kvrtest::CurrentFolder here(dir.path());  // where a default name would land
      o = RunRegOption(Concat(args, more));
    }
    EXPECT_EQ(o.status, c.status) << o.err;
    // A refusal of status -1 comes before the levels: none of them started.
    if (c.status == -1) {
      EXPECT_EQ(o.out.find("*** Registration"), std::string::npos) << o.out;
    }
    // The line is the last thing on standard error.
    const std::string line = c.line.empty() ? std::string("error: ") : expand(c.line);
    const size_t at = o.err.rfind(line);
    ASSERT_NE(at, std::string::npos) << o.err;
    if (!c.line.empty()) {
      EXPECT_EQ(o.err.substr(at), line) << o.err;
    }
    EXPECT_EQ(dir.Names(), before);
    EXPECT_EQ(kvrtest::ReadBytes(dir.File("t.nii.gz")), kvrtest::ReadBytes(kSlice));
    EXPECT_EQ(FolderBytes(dir), bytes);
  }
}

// The files of a run: names, "-notsaveimage", "-midresult" and "-value"; an
// argument that no parser takes is named in one warning line each and the run
// goes on, while options with their values raise none.
TEST(RegOption, WritesTheFilesItsOptionsAskFor) {
  struct Case {
    const char* name;
    std::string saveName;
    std::vector<std::string> args;
    std::set<std::string> files;
    std::vector<std::string> unknown = {};  // the arguments warned about, in order
    std::string levels = "";  // the lines on level values not used
  };
  std::set<std::string> mid{"out.AFF", "out.nii.gz"};
  for (int i = 0; i < 10; ++i) mid.insert("out_" + std::to_string(i) + ".nii.gz");
  const Case cases[] = {
      {"plain", "out", {}, {"out.AFF", "out.nii.gz"}},
      {"other extension", "out.mtx", {}, {"out.mtx.AFF", "out.mtx.nii.gz"}},
      {"no image", "out", {"-notsaveimage"}, {"out.AFF"}},
      {"intermediate images", "out", {"-midresult"}, mid},
      {"intermediate images, nearest voxel", "out", {"-midresult", "0"}, mid},
      {"intermediate images, cubic B-spline", "out", {"-midresult", "3"}, mid},
      {"value", "scores.txt", {"-value", "tag"}, {"scores.txt"}},
      // A region partly beyond the target is sampled where it meets the target.
      {"region partly beyond the target", "out", {"-roi", "-30", "-40", "0", "-ROI", "150", "600", "0"},
       {"out.AFF", "out.nii.gz"}},
      {"misspelt option", "out", {"-lenght", "5"}, {"out.AFF", "out.nii.gz"}, {"-lenght", "5"}},
      {"stray words among options",
       "out",
       {"-aff", "extra", "-length", "0.5", "-MI", "1", "2", "32", "-ffdd", "-notsaveimage"},
       {"out.AFF"},
       {"extra", "-ffdd"}},
      {"options with their values",
       "out",
       {"-aff", "-length", "0.5", "1", "-linesearch", "1", "-regular", "1", "-smootht", "0", "-smoothr", "0",
        "-MI", "1", "2", "32", "-MIIB", "5", "0", "255", "-pre", "3", "-dt", "1", "1", "1", "-dk", "1", "-roi", "0",
        "0", "0", "-ROI", "0", "0", "0", "-masktdi", "0", "-dim", "3", "-Reg", "1", "-notsaveimage"},
       {"out.AFF"},
       {},
       "warning: option -length gives values for 2 levels, but the run has 1 (-Reg 1); not used: 1\n"},
      // Level settings past the run's one level (after the "-steps 2" and
      // "-sub 4 4 4" every case has): one line per option, the values named.
      {"level values past the last level",
       "out",
       {"-steps", "3", "4", "-sub", "2", "2", "2", "-regular", "1", "-smoothr", "0", "0.5", "-notsaveimage"},
       {"out.AFF"},
       {},
       "warning: option -steps gives values for 3 levels, but the run has 1 (-Reg 1); not used: 3, 4\n"
       "warning: option -sub gives values for 2 levels, but the run has 1 (-Reg 1); not used: 2 2 2\n"
       "warning: option -smoothr gives values for 2 levels, but the run has 1 (-Reg 1); not used: 0.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::vector<std::string> args =
        Concat({"-target", kSlice, "-source", kSliceMoved, "-o", dir.File(c.saveName), "-Reg", "1", "-steps", "2",
                "-sub", "4", "4", "4"},
               c.args);
    Outcome o = RunRegOption(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("error: "), std::string::npos) << "an error line before status 0:\n" << o.err;
    EXPECT_EQ(dir.Names(), c.files);
    std::string warnings;
    for (const std::string& a : c.unknown) warnings += "warning: argument \"" + a + "\" not recognised, ignored\n";
    std::string said;
    for (size_t at = o.err.find("warning: argument"); at != std::string::npos;
         at = o.err.find("warning: argument", at + 1))
      said += o.err.substr(at, o.err.find('\n', at) + 1 - at);
    EXPECT_EQ(said, warnings) << o.err;
    std::string levels;
    for (size_t at = o.err.find("warning: option "); at != std::string::npos;
         at = o.err.find("warning: option ", at + 1))
      levels += o.err.substr(at, o.err.find('\n', at) + 1 - at);
    EXPECT_EQ(levels, c.levels) << o.err;
    if (c.saveName != "scores.txt") {
      kvrTransformBase* back = nullptr;
      EXPECT_TRUE(kvr::ReadTransformFromFile(back, dir.File(c.saveName + ".AFF")));
      delete back;
      continue;
    }
    // One line "<value with six decimals>\t<text>\n" per run, the value also on
    // standard output; a second run appends a second line.
    const double printed = std::strtod(o.out.c_str() + o.out.rfind('\n', o.out.size() - 2) + 1, nullptr);
    o = RunRegOption(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string text = ReadText(dir.File("scores.txt"));
    const size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string line = text.substr(0, first + 1);
    EXPECT_EQ(text, line + line);
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line.substr(tab), "\ttag\n");
    EXPECT_EQ(line.size() - line.find('.') - 1, std::string(".123456\ttag\n").size() - 1) << line;
    EXPECT_NEAR(std::strtod(line.c_str(), nullptr), printed, 1e-5 + 1e-5 * std::fabs(printed)) << line << o.out;
    EXPECT_NE(std::strtod(line.c_str(), nullptr), 0.0) << line;
  }
}

// The images written on the grid of a target stored with a rescale slope (the
// result and the intermediate images) hold the source's values as nibabel
// reads them, not the values the target's slope could store.
TEST(RegOption, ImagesOnAScaledTargetHoldTheSourceValues) {
  for (const float slope : {0.5f, 4.0f}) {
    SCOPED_TRACE(slope);
    Scratch dir;
    const std::string target = dir.File("t.nii.gz"), source = dir.File("s.nii.gz");
    const kvrImageDataT<short> t = kvralign_test::HeadOnPlainGrid(slope == 4 ? 4 : 1, 0, slope);
    const kvrImageDataT<short> s = kvralign_test::HeadOnPlainGrid(120, 1, 1);  // up to 30601
    ASSERT_TRUE(kvr::SaveImage<short>(&t, 15, target));
    ASSERT_TRUE(kvr::SaveImage<short>(&s, 15, source));
    const Outcome o = RunRegOption(
        {"-target", target, "-source", source, "-o", dir.File("out"), "-Reg", "0", "-midresult"}, true);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* file : {"out.nii.gz", "out_0.nii.gz", "out_9.nii.gz"}) {
      SCOPED_TRACE(file);
      const std::string out = kvralign_test::RunChecker({"resampled", source, dir.File(file), dir.File("v.bin")});
      const std::vector<double> compared = kvrtest::ValuesAfter(out, "compared");
      ASSERT_EQ(compared.size(), 1u) << out;
      EXPECT_GT(compared[0], 0.5 * static_cast<double>(s.GetNumberOfPixels()));
      EXPECT_EQ(kvrtest::ValuesAfter(out, "difference"), (std::vector<double>{0, 0})) << out;
    }
  }
}

// A caller in a decimal-comma locale: the numbers of its command line, of the
// start transformation and of every file written are in the C form, so the
// run and its files are those of the C locale; a decimal comma is refused.
TEST(RegOption, ADecimalCommaLocaleRunsAsTheCLocale) {
  Scratch dir;
  const std::string pre = dir.File("pre.mat");
  std::ofstream(pre) << "1 0 0 1.5\n0 1 0 -2.25\n0 0 1 0\n";
  const std::vector<std::string> run = {"-target", kSlice, "-source", kSliceMoved, "-Reg",  "1",   "-steps", "2",
                                        "-sub",    "4.5",  "4.5",     "4.5",       "-length", "0.75", "-pre",  "0",
                                        pre};
  const auto args = [&](const std::string& name) { return Concat(run, {"-o", dir.File(name), "-value", "tag"}); };
  const auto result = [&](const std::string& name) { return Concat(run, {"-o", dir.File(name), "-notsaveimage"}); };
  Outcome o = RunRegOption(args("c.txt"), true);
  ASSERT_EQ(o.status, 0) << o.err;
  o = RunRegOption(result("c"), true);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string value = ReadText(dir.File("c.txt")), transform = ReadText(dir.File("c.AFF"));
  ASSERT_NE(value.find('.'), std::string::npos) << value;

  kvrtest::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.Active()) << comma.Error();
  o = RunRegOption(args("comma.txt"), true);
  ASSERT_EQ(o.status, 0) << o.err;
  o = RunRegOption(result("comma"), true);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadText(dir.File("comma.txt")), value);
  EXPECT_EQ(ReadText(dir.File("comma.AFF")), transform);

  const std::string commaPre = dir.File("comma.mat");
  std::ofstream(commaPre) << "1 0 0 1,5\n0 1 0 -2.25\n0 0 1 0\n";
  o = RunRegOption({"-target", kSlice, "-source", kSliceMoved, "-o", dir.File("refused"), "-pre", "0", commaPre},
                   true);
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("error: " + commaPre + ": matrix row: \"1 0 0 1,5\" is not 4 finite numbers\n"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(std::ifstream(dir.File("refused.AFF")).good());
}

// What the run reports at verbosity 1: pixel sampling in millimetres, the
// levels, the masks each dilated once, the region of interest.
TEST(RegOption, ReportsLevelsSamplingMasksAndRegion) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each expected exactly this often (count), on either output
    std::vector<int> counts;
  };
  const Case cases[] = {
      {"pixel sampling", {"-sub", "-2", "-2", "-3"}, {"success: physical sampling 2x2x3 mm x3 ms\n"}, {1}},
      {"three levels, one sampling",
       {"-Reg", "3", "-sub", "4", "4", "4"},
       {"success: physical sampling 4x4x4 mm x3 ms\n", "success: *** Registration 3 *** \n",
        "success: *** Registration 4 *** \n"},
       {3, 1, 0}},
      {"masks dilated once each",
       {"-maskt", kSliceMask, "-masktdi", "3", "-maskr", kSliceMask, "-maskrdi", "2"},
       {"success: dilate the test mask image 3 steps \n", "success: dilate the ref mask image 2 steps \n"},
       {1, 1}},
      {"region of interest", {"-roi", "10", "20", "0", "-ROI", "100", "120", "0"}, {"success: roi set (10,20,0) (100,120,0)\n"}, {1}},
      // A plain 2-D mask of its one-slice image's size is taken in the
      // slice's pixel order (it was refused, naming no file).
      {"plain 2-D mask beside a one-slice target", {"-maskt", "@/mask_plain.nii.gz", "-masktdi", "3"},
       {"success: dilate the test mask image 3 steps \n", "error: "}, {1, 0}},
      // A level whose samples are too few for its histogram's bins says so
      // (on standard error); the finer level after it says nothing.
      {"a level of few samples for its bins",
       {"-Reg", "2", "-sub", "12", "12", "12", "-sub", "4", "4", "4", "-MI", "1", "2", "32"},
       {"warning: level 1 has 418 samples for 32 histogram bins (fewer than 16 a bin): too few to fill the histogram, "
        "and the level may end off the alignment; sample it more finely (a smaller -sub)\n",
        "warning: level 2 has"},
       {1, 0}},
      {"zero region", {"-roi", "0", "0", "0", "-ROI", "0", "0", "0"}, {"success: roi set"}, {0}},
  };
  const int saved = glbVerboseOutput;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    ASSERT_TRUE(kvrtest::WriteSliceMaskFixtures(dir.path(), kSliceMask, kSliceMoved));
    std::vector<std::string> more;
    for (std::string a : c.args) more.push_back(a.compare(0, 2, "@/") == 0 ? dir.File(a.substr(2)) : a);
    glbVerboseOutput = 1;
    const Outcome o = RunRegOption(Concat(
        {"-target", kSlice, "-source", kSliceMoved, "-o", dir.File("out"), "-steps", "1", "-notsaveimage"}, more));
    glbVerboseOutput = saved;
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("error: "), std::string::npos) << "an error line before status 0:\n" << o.err;
    const std::string said = o.out + o.err;
    for (size_t k = 0; k < c.lines.size(); ++k) {
      int n = 0;
      for (size_t at = said.find(c.lines[k]); at != std::string::npos; at = said.find(c.lines[k], at + 1)) ++n;
      EXPECT_EQ(n, c.counts[k]) << c.lines[k] << "\nin:\n" << o.err;
    }
  }
}

TEST(RegOption, HelpTextAndValueArgument) {
  ::testing::internal::CaptureStdout();
  kvr::RegHELP();
  const std::string help = ::testing::internal::GetCapturedStdout();
  const std::string expected =
      "  MORE OPTIONS - - - - - - - - - - - - - - - - - - - - - -\n"
      "  <-roi i i i>            (roi region on test image FROM x, y, z pixel size, use -ROI for setting TO) \n"
      "  <-maskt img.>           (mask image on test image, use -maskr on ref image) \n"
      "  <-masktdi f>            ([0] dilate the test mask f mm, use -maskrdi on ref mask)\n"
      "  <-smootht f>            ([0] smooth test image, f (mm) Gaussian smooth on test image, -1: image scale. "
      "-smoothr for ref image)\n"
      "  <-MI pdf mitype hb>     (mutual information similarity measure) \n"
      "                           pdf: [1] = PDFType_ParzenWindow_BSpline \n"
      "                                 2  = classical binning PDFType_Histogram \n"
      "                                 3  = B-spline Parzen window on the source's intensities, plain bins on the "
      "target's \n"
      "                           mitype: 1  = Mutual Information \n"
      "                                  [2] = Normalized Mutual Information \n"
      "                           hb: number of histogram bins, 1 to 2048)\n"
      "  <-MIIB e [i i]>            ([1] 1: NORMAL; 2: MASK; 3: EXCLUDE2PERCENT; 4: MASKEXCLUDE2PERCENT; 5: PRESET "
      "from to)\n"
      "  OPTIONS of gradient optimization computation; use setting in previous -Reg when un-set \n"
      "  <-steps i...i>          ([50] number of iterations in gradient descent optimization, multi-input related "
      "to -Reg)\n"
      "  <-length f...f>         ([affine 0.2, FFDs 1] optimization step length, multi-input related to -Reg)\n"
      "  <-regular f...f>        ([1] regular rate in regular gradient search for resetting length and diff length "
      "/= regular when gradient direction turn back) \n"
      "  <-linesearch i...i>     ([0] line search along cost function gradient direction, 1:yes,-1:no,0:use "
      "default)\n";
  // The usage line and the main options with their defaults, then the
  // additional options.
  ASSERT_GT(help.size(), expected.size());
  EXPECT_EQ(help.substr(help.size() - expected.size()), expected);
  const std::string main = help.substr(0, help.size() - expected.size());
  EXPECT_EQ(main.rfind("  kvr::reg_option -target img -source img [-o name] [options]\n", 0), 0u) << main;
  const std::pair<std::string, std::string> entries[] = {
      {"<-rig>", "[default] rigid"}, {"<-aff>", "affine"}, {"-ffd and -localaffines", "refused"},
      {"<-target img>", "-test"},    {"<-source img>", "-ref"}, {"<-o name>", "name.AFF"},
      {"<-Reg n>", "[1]"},           {"<-sub fx fy fz [ft]>", "[3 3 3]"}, {"<-pre n [file]>", "[11]"},
      {"<-nmi>", "[default]"},       {"<-cc>", "squared correlation"},
  };
  for (const auto& e : entries) {
    const size_t at = main.find(e.first);
    ASSERT_NE(at, std::string::npos) << e.first;
    const std::string line = main.substr(at, main.find('\n', at) - at);
    EXPECT_NE(line.find(e.second), std::string::npos) << line;
  }

  struct Case {
    std::vector<std::string> args;
    bool found;
    std::string text;
  };
  const Case cases[] = {
      {{"prog", "-value", "a", "-value", "b"}, true, "a"},
      {{"prog", "-o", "x", "-value"}, false, ""},
      {{"-value", "zero", "-x"}, false, ""},  // index 0 is the program
      {{"prog", "-value", "-o"}, true, "-o"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    std::string text = "kept";
    EXPECT_EQ(kvr::RegComputeSimilarity(static_cast<int>(argv.size()), argv.data(), text), c.found);
    EXPECT_EQ(text, c.found ? c.text : "kept");
  }
}

// The head on 2 mm voxels as the target beside a slab of three 1 mm slices
// cut from the moved head as the source, the README's 3-D schedule (a slab
// beside a volume is run under no shorter one): each level samples the head
// more sparsely across the slab than its 3 mm, so its samples fall in the
// slab by chance. Refused before the run (-1), naming the thickness and the
// -sub to give; run as given, it ends within a quarter of the target's voxel
// of the known map over the slab.
TEST(RegOption, ASlabSourceSampledPastItsThicknessIsToldWhatToGive) {
  kvrImageDataT<short> head, moved;
  ASSERT_TRUE(kvr::OpenImageSafe(&head, kHead));
  ASSERT_TRUE(kvr::OpenImageSafe(&moved, kHeadMoved));
  Scratch dir;
  const std::string target = dir.File("head2mm.nii.gz"), source = dir.File("slab.nii.gz");
  // 200 x 200 x 72 mm about the centre: a volume still (its thinnest extent
  // above a quarter of the others), a quarter of the head's samples.
  const kvrImageDataT<short> volume = kvrtest::OnGridAboutTheCentre(head, {100, 100, 36}, {2, 2, 2});
  ASSERT_TRUE(kvr::SaveImage(&volume, KVR_TYPE_SHORT, target));
  const kvrImageDataT<short> slab = kvrtest::OnGridAboutTheCentre(moved, {200, 200, 3}, {1, 1, 1});
  ASSERT_TRUE(kvr::SaveImage(&slab, KVR_TYPE_SHORT, source));
  const std::vector<std::string> run = {"-aff", "-target", target, "-source", source, "-o", dir.File("r"),
                                        "-notsaveimage"};
  const std::vector<std::string> rest = {"-Reg",   "4",   "-steps",     "5",   "100",      "80",  "50",       "-length",
                                         "0.4",    "2.5", "0.7",        "0.3", "-linesearch", "1", "-regular", "1",
                                         "1",      "2",   "2",          "-smootht", "-1",   "-smoothr", "-1"};
  Outcome o = RunRegOption(Concat(Concat(run, rest), {"-sub", "12", "12", "12", "-sub", "12", "12", "12", "-sub", "8",
                                                      "8", "8", "-sub", "5.3", "5.3", "5.3"}),
                           true);
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_NE(o.err.find("error: the source " + source + " spans 3 mm across its 3 slices, less than level 1 samples "
                       "the target " + target + " along its axis 3 (every 12 mm)"),
            std::string::npos)
      << o.err;
  const std::vector<std::string> given = kvrtest::SubValuesGiven(o.err);
  EXPECT_EQ(given, (std::vector<std::string>{"-sub", "6", "6", "1", "-sub", "6", "6", "1", "-sub", "4", "4", "1", "-sub",
                                             "2.65", "2.65", "1"}));
  o = RunRegOption(Concat(Concat(run, rest), given), true);
  ASSERT_EQ(o.status, 0) << o.err;
  const double off = kvrtest::MeanDistanceWhereTheSourceLies(target, source, kHeadTruth, dir.File("r.AFF"));
  EXPECT_GE(off, 0.0);
  EXPECT_LT(off, 0.5);
}

// Pairs with a known map: "-aff" and a short schedule recover it. The head
// meets kvralign's bar on this pair; the slice (a volume of one slice) keeps
// its motion in plane. A coarse level whose samples all fall in the
// background is skipped with a warning; a finer level after a coarse one is
// limited by the file's own grid; a last level cut short by its iteration
// limit while still gaining says so (status 0, the result where it stopped).
TEST(RegOption, AffineRunsRecoverTheKnownMaps) {
  struct Case {
    const char* name;
    std::string target, source;
    std::vector<std::string> schedule, truth;
    double limit;
    std::string warning = "";  // a line expected on standard error
  };
  Scratch data;
  const std::string sparse = data.File("sparse_t.nii.gz"), sparseMoved = data.File("sparse_s.nii.gz");
  const std::string small = data.File("small_t.nii.gz"), smallMoved = data.File("small_s.nii.gz");
  const std::string sparseTruth = data.File("sparse.truth");
  {
    const kvrImageDataT<short> t = kvralign_test::SparseBlobs(), s = kvralign_test::SparseBlobs(2, -1);
    ASSERT_TRUE(kvr::SaveImage<short>(&t, 15, sparse));
    ASSERT_TRUE(kvr::SaveImage<short>(&s, 15, sparseMoved));
    // 24 voxels along each axis: quick to sample every millimetre.
    const kvrImageDataT<short> u = kvralign_test::SparseBlobs(0, 0, 4), v = kvralign_test::SparseBlobs(2, -1, 4);
    ASSERT_TRUE(kvr::SaveImage<short>(&u, 15, small));
    ASSERT_TRUE(kvr::SaveImage<short>(&v, 15, smallMoved));
    std::ofstream(sparseTruth) << "1 0 0 2\n0 1 0 -1\n0 0 1 0\n0 0 0 1\n";
  }
  // The small blobs moved out of plane too.
  const std::string smallLifted = data.File("small_z.nii.gz"), liftedTruth = data.File("small_z.truth");
  {
    kvrImageDataT<short> w = kvralign_test::SparseBlobs(2, -1, 4);
    kvrImageInfo info = *w.GetImageInfo();
    info.fQz += 1.5f;
    info.UpdateOrientationInfo(-2);
    w.SetImageInfo(&info);
    ASSERT_TRUE(kvr::SaveImage<short>(&w, 15, smallLifted));
    std::ofstream(liftedTruth) << "1 0 0 2\n0 1 0 -1\n0 0 1 1.5\n0 0 0 1\n";
  }
  const Case cases[] = {
      {"head",
       kHead,
       kHeadMoved,
       {"-Reg", "2", "-sub", "10", "10", "10", "-sub", "6", "6", "6", "-steps", "10", "8", "-length", "0.5", "1",
        "-linesearch", "1"},
       {"world", kHeadTruth},
       0.3},
      {"slice",
       kSlice,
       kSliceMoved,
       {"-Reg", "2", "-sub", "2", "2", "2", "-sub", "1", "1", "1", "-steps", "20", "-length", "1.5", "0.7",
        "-linesearch", "1"},
       {"voxel2d", kSliceMoved, "10", "110", "128", "13.094", "15.922"},
       0.25},
      {"blobs, a first level in the background",
       sparse,
       sparseMoved,
       {"-Reg", "2", "-sub", "6", "6", "6", "-sub", "1.5", "1.5", "1.5", "-linesearch", "1", "-steps", "50", "20"},
       {"world", sparseTruth},
       0.1,
       "warning: level 1 has nothing to compare: every sample of the target holds the one value 0 ("},
      // A first level far too sparse for its histogram says so; the dense
      // level after it recovers the map all the same.
      {"blobs, a 1 mm level after an 8 mm one",
       small,
       smallMoved,
       {"-Reg", "2", "-sub", "8", "8", "8", "-sub", "1", "1", "1", "-linesearch", "1", "-steps", "20", "30"},
       {"world", sparseTruth},
       0.1,
       "warning: level 1 has 18 samples for 64 histogram bins (fewer than 16 a bin)"},
      // The region is a slab of three slices, which the first level's 8 mm
      // grid (the multi-image metric resamples the target to it and cuts it
      // to the region) leaves as one: the second level still moves out of
      // plane (the in-plane rule looks at the target as read).
      {"blobs, a slab that a coarse level samples in one slice",
       small,
       smallLifted,
       {"-Reg", "2", "-mimg", "1", small, smallLifted, "1", "-roi", "0", "0", "8", "-ROI", "23", "23", "10", "-sub",
        "2", "2", "8", "-sub", "1", "1", "1", "-linesearch", "1", "-steps", "3", "30"},
       {"world", liftedTruth},
       0.1,
       "warning: level 1 has 264 samples for 64 histogram bins (fewer than 16 a bin)"},
      {"head, a level cut short",
       kHead,
       kHeadMoved,
       {"-sub", "8", "8", "8", "-steps", "6"},
       {"world", kHeadTruth},
       11.48,  // the start: 6 steps of the default length barely move
       "warning: level 1 stopped at its limit of 6 iterations while the similarity was still rising (by "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const Outcome o = RunRegOption(Concat(
        {"-target", c.target, "-source", c.source, "-aff", "-o", dir.File("result"), "-notsaveimage"}, c.schedule));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("Total Frequence 0"), std::string::npos) << "samples left the image";
    if (c.warning.empty())
      EXPECT_EQ(o.err.find("warning: level"), std::string::npos) << o.err;
    else
      EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
    std::string raw;
    const double d =
        kvralign_test::MeanDistance(Concat({"accuracy", c.target, dir.File("result.AFF")}, c.truth), &raw);
    EXPECT_LT(d, c.limit) << raw;
  }
}

// A start squeezed to 0.45 along x about the slices' centre (-pre 0), the T1
// slice onto the aligned proton-density slice: the search stretches it back
// (past the identity) and the run keeps status 0, but says that its result
// scales the target far beyond the start it was given (the start noted
// before the levels).
TEST(RegOption, AResultScaledFarFromItsStartIsSaid) {
  Scratch dir;
  std::ofstream(dir.File("squeezed.mat")) << "0.45 0 0 60.5\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  const Outcome o = RunRegOption({"-aff", "-target", kSlice, "-source", kSlicePd, "-o", dir.File("result"),
                                  "-notsaveimage", "-pre", "0", dir.File("squeezed.mat"), "-Reg", "1", "-sub", "4",
                                  "4", "1", "-steps", "-100", "-length", "8.33", "-linesearch", "1", "-MI", "3", "2",
                                  "32", "-smootht", "-1", "-smoothr", "-1"},
                                 true);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("warning: the result scales the target by "), std::string::npos) << o.err;
  kvrTransformBase* read = nullptr;
  ASSERT_TRUE(kvr::ReadTransformFromFile(read, dir.File("result.AFF")));
  std::unique_ptr<kvrTransformBase> owned(read);
  const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
  ASSERT_NE(affine, nullptr);
  EXPECT_GT(affine->GetMatrixPointer()[0], 0.9f) << "the squeeze kept";
}

// Runs that start at the optimum (an image onto itself, or onto an aligned
// copy in another modality) run and write their result near the identity,
// whatever the measure: a zero gradient there belongs to an optimum, not to a
// similarity that never changes.
// The T1 slice and the proton-density slice moved by a known in-plane map,
// both headers turned (kvrPlacedSlicePair.h): the affine kinds register the
// slice in its own plane however it lies in the world and end alike in every
// plane (before, the in-plane rule kept the world's z row fixed: a coronal
// or sagittal pair ended 7.5 mm off with status 0, a tilted one found no
// overlap). Three of the README's 2-D levels, with fewer iterations: the
// front end's finite differences make each level slow.
class RegOptionSlicePlanesTest : public ::testing::TestWithParam<const char*> {
 public:
  // One run of the kind on a placed pair: status 0, the warning that the
  // planes are taken as one exactly where they differ by more than a degree
  // or the slice thickness, the result image on the target's grid as stored
  // and filled over the target's head. The matrix found goes to `found`.
  // The docs' slice schedule for reg_option.
  static const std::vector<std::string>& DocsSchedule() {
    static const std::vector<std::string> schedule = {
        "-pre", "3", "-Reg", "5", "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1",
        "-sub", "1.2", "1.2", "1", "-sub", "0.75", "0.75", "1", "-steps", "20", "-150", "100", "50", "50",
        "-length", "0.5", "1.5", "0.8", "0.5", "0.2", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2",
        "-smootht", "-1", "-1", "-1", "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "1", "2", "32"};
    return schedule;
  }
  static bool Run(const std::string& kind, const kvrtest::PlacedSlicePair& pair, float* found) {
    return Run(kind, pair, found, ShortSchedule());
  }
  static const std::vector<std::string>& ShortSchedule() {
    static const std::vector<std::string> schedule = {
        "-pre",    "3",    "-Reg",  "3",  "-sub",        "4",  "4",  "1",  "-sub",    "2",  "2",  "1",
        "-sub",    "1.2",  "1.2",   "1",  "-steps",      "-60", "30", "15", "-length", "8.33", "2.5", "1.5",
        "-linesearch", "1", "-regular", "1", "1", "2", "-smootht", "-1", "-1", "0", "-smoothr", "-1", "-1", "0",
        "-MI",     "1",    "2",     "32"};
    return schedule;
  }
  static bool Run(const std::string& kind, const kvrtest::PlacedSlicePair& pair, float* found,
                  const std::vector<std::string>& schedule) {
    Scratch dir;
    if (!kvrtest::PlacedSlicePairs::Save(pair, dir.path())) return false;
    const Outcome o = RunRegOption(Concat({kind, "-target", dir.File("target.nii.gz"), "-source",
                                           dir.File("source.nii.gz"), "-o", dir.File("result")},
                                          schedule),
                                   true);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("as if their planes coincided") != std::string::npos, kvrtest::PlanesWarned(*pair.where))
        << pair.where->name << ": " << o.err;
    kvrImageDataT<short> result;
    if (o.status != 0 || !kvr::OpenImageSafe(&result, dir.File("result.nii.gz"))) return false;
    kvrImageDataT<short> target;
    EXPECT_TRUE(kvr::OpenImageSafe(&target, dir.File("target.nii.gz")));
    const kvrImageInfo& t = *target.GetImageInfo();
    const kvrImageInfo& r = *result.GetImageInfo();
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(r.iSize[a], t.iSize[a]) << pair.where->name << " axis " << a;
      for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(r.fImageToWorldMatrix[row][a], t.fImageToWorldMatrix[row][a], 1e-4) << pair.where->name;
    }
    // Filled where the target holds the head: the source's values, not 0.
    std::int64_t head = 0, filled = 0;
    const short threshold = static_cast<short>(target.GetPixelGreyscaleMax() / 10);
    for (std::int64_t i = 0; i < target.GetNumberOfPixels() && i < result.GetNumberOfPixels(); ++i)
      if (target.GetImageData()[i] > threshold) {
        ++head;
        filled += result.GetImageData()[i] != 0;
      }
    EXPECT_GT(filled, head * 9 / 10) << pair.where->name;
    kvrTransformBase* read = nullptr;
    if (!kvr::ReadTransformFromFile(read, dir.File("result.AFF"))) return false;
    std::unique_ptr<kvrTransformBase> owned(read);
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
    if (affine == nullptr) return false;
    std::copy(affine->GetMatrixPointer(), affine->GetMatrixPointer() + 16, found);
    return true;
  }
};

// The slice tables' rows for each affine kind, a part (of
// kvrtest::kSlicePlaneShards) a test.
class RegOptionSlicePlaneRowsTest : public ::testing::TestWithParam<std::tuple<const char*, int>> {
 protected:
  static void ExpectAlike(const kvrtest::SlicePlane* planes, int count) {
    const std::string kind = std::get<0>(GetParam());
    kvrtest::ExpectAlikeInEveryPlane(
        kind.c_str(),
        [&](const kvrtest::PlacedSlicePair& pair, float* found) {
          return RegOptionSlicePlanesTest::Run(kind, pair, found);
        },
        planes, count, std::get<1>(GetParam()), kvrtest::kSlicePlaneShards);
  }
};

TEST_P(RegOptionSlicePlaneRowsTest, EndsAlikeInEveryPlane) {
  ExpectAlike(kvrtest::kSlicePlanes, kvrtest::kNumSlicePlanes);
}

// Two slices however their planes meet (parallel 0.8 to 40 mm apart, tilted
// 3 degrees, a plain 2-D image in either role beside a coronal slice on its
// side) end as the pair in one plane does; before, a source within half its
// thickness of the target's plane ended 0.8 mm off with a blank image, one
// further off or tilted found no overlap.
TEST_P(RegOptionSlicePlaneRowsTest, TwoSlicesHoweverTheirPlanesMeet) {
  ExpectAlike(kvrtest::kSlicePlanesMeeting, kvrtest::kNumSlicePlanesMeeting);
}

// A picture made in a slice's pixel order registers beside that slice in
// either role, whatever the slice's orientation and storage (axial along +x
// and -x, coronal, sagittal), without a distance warning; before, beside the
// axial slice stored along -x, -aff ended 68 mm off with status 0.
TEST_P(RegOptionSlicePlaneRowsTest, PicturesBesideSlices) {
  ExpectAlike(kvrtest::kPicturesBesideSlices, kvrtest::kNumPicturesBesideSlices);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RegOptionSlicePlaneRowsTest,
                         ::testing::Combine(::testing::Values("-aff", "-rig"),
                                            ::testing::Range(0, kvrtest::kSlicePlaneShards)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, int>>& info) {
                           return std::string(std::get<0>(info.param) + 1) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Slices whose planes meet at more than 45 degrees (a coronal source against
// an axial target) are refused by every affine kind, naming the angle;
// nothing is written.
TEST_P(RegOptionSlicePlanesTest, PlanesFarApartInAngleAreRefused) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kCoronalSourceAxialTarget, pair));
  Scratch dir;
  ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
  const Outcome o = RunRegOption({GetParam(), "-target", dir.File("target.nii.gz"), "-source",
                                  dir.File("source.nii.gz"), "-o", dir.File("result"), "-steps", "3"},
                                 true);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("is tilted by 90 degrees to that of the target"), std::string::npos) << o.err;
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"source.nii.gz", "target.nii.gz"}));
}

// A centre alignment beside a slice tilted 30 degrees whose head lies 30
// pixels off its centre (a picture in either role, an axial slice) is made in
// the slices' planes: -pre 3 -Reg 0 writes the map that takes the target's
// intensity centre onto the source's, -pre 2 that of the grids' centres.
// Aligned in the world's x and y alone and then taken into the planes, the
// -pre 3 start ended 4.1 mm from it (7.8 mm for a picture source).
TEST_P(RegOptionSlicePlanesTest, CentresAlignedInThePlanes) {
  const char* kind = GetParam();
  kvrtest::ExpectCentresAlignedInThePlanes([kind](const kvrtest::PlacedSlicePair& pair, const char* pre, float* found) {
    Scratch dir;
    if (!kvrtest::PlacedSlicePairs::Save(pair, dir.path())) return false;
    const Outcome o = RunRegOption({kind, "-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"),
                                    "-o", dir.File("centred"), "-pre", pre, "-Reg", "0", "-notsaveimage"},
                                   true);
    EXPECT_EQ(o.status, 0) << o.err;
    kvrTransformBase* read = nullptr;
    if (o.status != 0 || !kvr::ReadTransformFromFile(read, dir.File("centred.AFF"))) return false;
    std::unique_ptr<kvrTransformBase> owned(read);
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
    if (affine == nullptr) return false;
    std::copy(affine->GetMatrixPointer(), affine->GetMatrixPointer() + 16, found);
    return true;
  });
}

// How the generic front end relates a pair, as kvralign does: a picture in
// a slice's pixel order beside the slice turned or mirrored in its plane is
// started in pixel order (-Reg 0 writes the map of each pixel onto the same
// pixel); an axial slice stored 3-D beside a coronal one stored as a placed
// 2-D file is refused as the pair stored 3-D/3-D is, in either role; a
// colour picture or a profile beside a slice is refused in either role.
TEST_P(RegOptionSlicePlanesTest, PairsRelatedWhateverTheirStorage) {
  const char* kind = GetParam();
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (int k = 0; k < kvrtest::kNumPicturesBesideTurnedSlices; ++k) {
    kvrtest::PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kvrtest::kPicturesBesideTurnedSlices[k], pair));
    SCOPED_TRACE(pair.where->name);
    Scratch dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    const Outcome o = RunRegOption({kind, "-target", dir.File("target.nii.gz"), "-source", dir.File("source.nii.gz"),
                                    "-o", dir.File("start"), "-pre", "1", "-Reg", "0", "-notsaveimage"},
                                   true);
    ASSERT_EQ(o.status, 0) << o.err;
    kvrTransformBase* read = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(read, dir.File("start.AFF")));
    std::unique_ptr<kvrTransformBase> owned(read);
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
    ASSERT_NE(affine, nullptr);
    EXPECT_LT(kvrtest::OffPixelOrder(pair.target, pair.source, affine->GetMatrixPointer()), 2e-3);
  }
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kCoronalSourceAxialTarget, pair));
  Scratch dir;
  ASSERT_TRUE(kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, dir.File("axial.nii.gz")));
  ASSERT_TRUE(kvrtest::SavePlaced2D(pair.source, dir.File("coronal.nii.gz")));
  // A colour picture of the slice's pixels, 3 x N x M on the world's axes.
  kvrImageInfo info;
  info.iDimension = 3;
  const int size[4] = {3, pair.target.GetImageSize()[0], pair.target.GetImageSize()[1], 1};
  for (int a = 0; a < 4; ++a) {
    info.iSize[a] = size[a];
    info.fSpacing[a] = 1.0f;
  }
  info.UpdateOrientationInfo(1);
  kvrImageDataT<short> colour;
  colour.NewImage(3, info.iSize, info.fSpacing, &info);
  for (std::int64_t i = 0; i < colour.GetNumberOfPixels(); ++i)
    colour.GetImageData()[i] = pair.target.GetImageData()[(i / 3) % pair.target.GetNumberOfPixels()];
  ASSERT_TRUE(kvr::SaveImage(&colour, KVR_TYPE_SHORT, dir.File("colour.nii.gz")));
  const std::pair<std::string, std::string> refused[] = {
      {"coronal.nii.gz", "is tilted by 90 degrees to that of the target"},
      {"colour.nii.gz", "a colour picture (3 values a pixel"}};
  for (const auto& c : refused)
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(c.first + (swapped ? " as the target" : " as the source"));
      const std::string a = dir.File("axial.nii.gz"), b = dir.File(c.first);
      const Outcome o = RunRegOption({kind, "-target", swapped ? b : a, "-source", swapped ? a : b, "-o",
                                      dir.File("result"), "-steps", "3"},
                                     true);
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_NE(o.err.find(c.second), std::string::npos) << o.err;
      EXPECT_EQ(dir.Names().count("result.AFF"), 0u);
    }
}

// The picture beside slices turned in their plane or mirrored ends as beside
// the axial slice as stored, on the docs' slice schedule: the rows that were
// 27 to 133 mm off with status 0 (the axial slice stored as ITK-based
// converters store it, turned 90 and 270 degrees), a sagittal one mirrored.
// The pair in every turn and mirror is started in pixel order
// (PairsRelatedWhateverTheirStorage); in the frames each turned pair is the
// as-stored one, to the rounding of its header.
TEST_P(RegOptionSlicePlanesTest, PicturesBesideTurnedSlices) {
  static const char* const kNames[] = {"picture_source_beside_axial_as_stored", "picture_target_beside_axial_as_stored",
                                       "picture_source_beside_axial_turned_180", "picture_target_beside_axial_turned_90",
                                       "picture_source_beside_axial_turned_270",
                                       "picture_target_beside_sagittal_along_minus_y"};
  std::vector<kvrtest::SlicePlane> rows;
  for (const char* name : kNames)
    for (int k = 0; k < kvrtest::kNumPicturesBesideTurnedSlices; ++k)
      if (std::string(kvrtest::kPicturesBesideTurnedSlices[k].name) == name) {
        rows.push_back(kvrtest::kPicturesBesideTurnedSlices[k]);
        rows.back().reference = rows.back().plain == kvrtest::kPlainSource ? 0 : 1;
      }
  ASSERT_EQ(rows.size(), std::size(kNames));
  const std::string kind = GetParam();
  kvrtest::ExpectAlikeInEveryPlane(
      kind.c_str(),
      [&](const kvrtest::PlacedSlicePair& pair, float* found) {
        return RegOptionSlicePlanesTest::Run(kind, pair, found, RegOptionSlicePlanesTest::DocsSchedule());
      },
      rows.data(), static_cast<int>(rows.size()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RegOptionSlicePlanesTest, ::testing::Values("-aff", "-rig"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 1);
                         });

// The proton-density slice under a pure in-plane shear, x + 0.06 (y -
// centre), onto the T1 slice, stored as a volume of one slice and as a 2-D
// image: the affine kind fits the shear
// within 1.25 times kvralign's error on the same pair (the README's 2-D
// schedule with the window on both axes, -MI 1 2 32, the estimate the slice
// schedule of docs/library.md keeps), on that slice schedule (before, the in-plane
// rule held the x-y skew at 0 and a 2-D affine's steps had no skew: about 2 mm
// off). The rigid kind stays rigid: no skew, no scaling.
struct ShearedSliceForm {
  const char* name;
  bool twoD;  // a 2-D image (dimension 2) rather than a volume of one slice
};

class RegOptionShearedSliceTest : public ::testing::TestWithParam<ShearedSliceForm> {};

TEST_P(RegOptionShearedSliceTest, AffineEndsWithinKvralignsErrorRigidStaysRigid) {
  kvrImageDataT<short> t1, pd;
  ASSERT_TRUE(kvr::OpenImageSafe(&t1, kSlice));
  ASSERT_TRUE(kvr::OpenImageSafe(&pd, kSlicePd));
  const int* n = t1.GetImageInfo()->iSize;
  float c[4] = {(n[0] - 1) / 2.0f, (n[1] - 1) / 2.0f, 0.0f, 0.0f};
  t1.ImageToWorld(c);
  const double shear = 0.06;
  // The source shows at M p what the target shows at p.
  kvrImageDataT<short> source = pd;
  kvrImageModelingLinearT<short, float> model;
  model.SetImage(&pd);
  for (int y = 0; y < n[1]; ++y)
    for (int x = 0; x < n[0]; ++x) {
      float p[4] = {float(x), float(y), 0.0f, 0.0f};
      t1.ImageToWorld(p);
      p[0] -= static_cast<float>(shear * (p[1] - c[1]));
      t1.WorldToImage(p);
      const bool inside = p[0] >= 0 && p[1] >= 0 && p[0] <= n[0] - 1 && p[1] <= n[1] - 1;
      const float v = inside ? model.GetPixelFloatValueWithCheck(p[0], p[1], 0.0f, 0.0f) : 0.0f;
      source.GetImageData()[x + static_cast<std::int64_t>(n[0]) * y] = static_cast<short>(std::lround(v));
    }
  const ShearedSliceForm form = GetParam();
  Scratch dir;
  const std::string target = dir.File("target.nii"), moved = dir.File("source.nii");
  for (const auto& image : {std::make_pair(&t1, target), std::make_pair(&source, moved)}) {
    ASSERT_TRUE(kvr::SaveImage<short>(image.first, KVR_TYPE_SHORT, image.second));
    if (form.twoD) {
      // The writer stores at least three axes: dim[0] (bytes 40-41) made 2.
      std::vector<unsigned char> bytes = kvrtest::ReadBytes(image.second);
      ASSERT_GT(bytes.size(), 42u);
      const short two = 2;
      std::memcpy(&bytes[40], &two, sizeof(two));
      kvrtest::WriteBytes(image.second, bytes);
    }
    kvrImageDataT<short> back;
    ASSERT_TRUE(kvr::OpenImageSafe(&back, image.second));
    ASSERT_EQ(back.GetDimension(), form.twoD ? 2 : 3);
  }
  const std::string truth = dir.File("shear.truth");
  std::ofstream(truth) << "1 " << shear << " 0 " << -shear * c[1] << "\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  auto error = [&](const std::string& result) {
    std::string raw;
    const double d = kvralign_test::MeanDistance({"accuracy", target, result, "world", truth}, &raw);
    EXPECT_LT(d, 1e8) << raw;
    return d;
  };

  const kvralign_test::RunResult k = kvralign_test::RunKvralign(
      {"-target", target, "-source", moved, "-o", dir.File("kvralign"), "-notsaveimage", "-pre", "3", "-Reg", "5",
       "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1", "-sub", "1.2", "1.2", "1", "-sub", "0.75",
       "0.75", "1", "-steps", "20", "-150", "100", "50", "50", "-length", "0.12", "8.33", "2.5", "1.5", "0.3",
       "-linesearch", "1", "-regular", "1", "1", "1", "2", "2", "-smootht", "-1", "-1", "-1", "0", "0", "-smoothr",
       "-1", "-1", "-1", "0", "0", "-MI", "1", "2", "32"},
      dir.path());
  ASSERT_EQ(k.status, 0) << k.err;
  const double bar = error(dir.File("kvralign.AFF"));

  // The slice schedule of docs/library.md.
  const std::vector<std::string> schedule = {
      "-pre", "3", "-Reg", "5", "-sub", "4", "4", "1", "-sub", "4", "4", "1", "-sub", "2", "2", "1", "-sub", "1.2",
      "1.2", "1", "-sub", "0.75", "0.75", "1", "-steps", "20", "-150", "100", "50", "50", "-length", "0.5", "1.5",
      "0.8", "0.5", "0.2", "-linesearch", "1", "-regular", "1", "1", "1", "2", "2", "-smootht", "-1", "-1", "-1",
      "0", "0", "-smoothr", "-1", "-1", "-1", "0", "0", "-MI", "1", "2", "32"};
  for (const char* kind : {"-aff", "-rig"}) {
    SCOPED_TRACE(kind);
    const Outcome o = RunRegOption(
        Concat({kind, "-target", target, "-source", moved, "-o", dir.File(kind + 1), "-notsaveimage"}, schedule), true);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string result = dir.File(std::string(kind + 1) + ".AFF");
    kvrTransformBase* read = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(read, result));
    std::unique_ptr<kvrTransformBase> owned(read);
    const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
    ASSERT_NE(affine, nullptr);
    float xy[2], yz[2], zx[2], scaling[4];
    affine->GetSkewValue(xy, yz, zx);
    affine->GetScalingValue(scaling);
    const double d = error(result);
    std::printf("%s %s: %.4f mm, kvralign %.4f mm, skew in x-y %.4f %.4f\n", form.name, kind, d, bar, xy[0], xy[1]);
    if (std::string(kind) == "-aff") {
      EXPECT_LE(d, 1.25 * bar) << "kvralign " << bar << " mm";
      EXPECT_TRUE(xy[0] != 0.0f || xy[1] != 0.0f) << "the shear is fitted by the x-y skew";
    } else {
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(xy[i], 0.0f);
        EXPECT_EQ(yz[i], 0.0f);
        EXPECT_EQ(zx[i], 0.0f);
        EXPECT_EQ(scaling[i], 1.0f);
      }
    }
    EXPECT_TRUE(yz[0] == 0.0f && yz[1] == 0.0f && zx[0] == 0.0f && zx[1] == 0.0f) << "out-of-plane skew";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, RegOptionShearedSliceTest,
                         ::testing::Values(ShearedSliceForm{"volume_of_one_slice", false},
                                           ShearedSliceForm{"two_d_image", true}),
                         [](const ::testing::TestParamInfo<ShearedSliceForm>& info) {
                           return std::string(info.param.name);
                         });

TEST(RegOption, RunsStartingAtTheOptimumSucceed) {
  struct Case {
    const char* name;
    std::string target, source;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"slice onto itself", kSlice, kSlice, {}},
      {"slice onto its aligned proton-density copy", kSlice, kSlicePd, {"-aff"}},
      {"slice onto itself, histogram mutual information", kSlice, kSlice, {"-MI", "2", "1", "32"}},
      {"slice onto itself, minus SSD over two levels", kSlice, kSlice, {"-ssd", "-Reg", "2"}},
      {"head onto itself", kHead, kHead, {"-aff"}},
      {"head onto itself, correlation", kHead, kHead, {"-cc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const Outcome o = RunRegOption(Concat(
        {"-target", c.target, "-source", c.source, "-o", dir.File("out"), "-steps", "3", "-notsaveimage"}, c.args));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("error: "), std::string::npos) << o.err;
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.AFF"});
    kvrTransformBase* read = nullptr;
    ASSERT_TRUE(kvr::ReadTransformFromFile(read, dir.File("out.AFF")));
    std::unique_ptr<kvrTransformBase> result(read);
    kvrImageDataT<short> target;
    ASSERT_TRUE(kvr::OpenImageSafe(&target, c.target));
    const int* size = target.GetImageInfo()->iSize;
    for (const float f : {0.0f, 0.5f, 1.0f}) {
      float p[4] = {f * (size[0] - 1), f * (size[1] - 1), f * (size[2] - 1), 0};
      target.ImageToWorld(p);
      float q[4] = {p[0], p[1], p[2], p[3]};
      result->TransformWorldToWorld(p, q);
      EXPECT_LT(std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]), 1.0) << f;
    }
  }
}

// The free-form kind, refused by the affine set-up, run from a record the
// parsers made: a control grid and a free-form measure from here, a few
// iterations on the slices, the fold into the concatenation on saving; the
// files read back through the factory and the saved image lies closer to the
// target than the source did.
TEST(RegOption, FreeFormKindRunsPastTheAffineSetUp) {
  Scratch dir;
  std::vector<std::string> args{"prog", "-ffd", "-target", kSlicePd, "-source", kSliceMoved, "-dim", "2",
                                "-o", dir.File("ffd"), "-steps", "4", "-length", "2"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  const int argc = static_cast<int>(argv.size());
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  reg->iDimension = 3;
  ASSERT_TRUE(kvr::RegArg(argc, argv.data(), *reg, reg->iDimension));
  ASSERT_TRUE(kvr::RegOptimiseArg(argc, argv.data(), *reg));
  ASSERT_EQ(reg->iTransType, 3);
  ASSERT_EQ(reg->iDimension, 2);
  kvrOptimizerGradient* made = nullptr;
  ASSERT_TRUE(kvr::RegNewOptimiser(*reg, made));
  std::unique_ptr<kvrOptimizerGradient> optimiser(made);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::RegSetTransformInfo(*reg));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("free-form registration is built from the library's classes"), std::string::npos);

  kvrTransformFFD* ffd = dynamic_cast<kvrTransformFFD*>(reg->pTransform);
  ASSERT_NE(ffd, nullptr);
  ASSERT_TRUE(ffd->SetImage(&reg->imageTest, &reg->imageRef));
  ASSERT_TRUE(ffd->MallocForControlPoints(24.0f, 24.0f, 24.0f, 1.0f));
  reg->pTransform->CloneTo(reg->pTransformDifferential);
  reg->pTransformDifferential->SetTransformPara(1.0f);
  ASSERT_TRUE(kvr::RegSet2DInflucence(3, reg->iDimension, reg->pTransform, reg->pTransformDifferential,
                                      reg->pTransformDifferential));
  kvr::InactivateFFDBorders(dynamic_cast<kvrTransformFFD*>(reg->pTransformDifferential));

  kvrImageModelingLinearT<short, float> modelTest, modelRef;
  modelTest.SetImage(&reg->imageTest);
  modelRef.SetImage(&reg->imageRef);
  kvrMetricRMS* metric = new kvrMetricRMS();
  delete reg->pMetricContainer;
  reg->pMetricContainer = metric;
  metric->SetDimension(reg->imageTest.GetDimension());
  ASSERT_TRUE(metric->SetImage(&reg->imageTest, &reg->imageRef));
  ASSERT_TRUE(metric->SetImageModelingType(&modelTest, &modelRef));
  ASSERT_TRUE(metric->SetTransform(reg->pTransform));
  metric->SetSamplingPhysical(2, 2, 2, 1);
  optimiser->SetStructRegistration(reg.get());
  reg->iCurrentRegistration = 0;
  ASSERT_TRUE(kvr::SetRegOptimizer(optimiser.get(), reg.get()));
  ASSERT_TRUE(optimiser->Run());
  EXPECT_GT(reg->pTransform->GetMaxAbsValueFromParameters(), 0.0f);

  ASSERT_TRUE(reg->bDiffeomorphic);
  kvrTransformBase* copy = nullptr;
  reg->pTransform->CloneTo(copy);
  std::unique_ptr<kvrTransformBase> optimised(copy);
  ASSERT_TRUE(kvr::SaveRegistrationResult(optimiser.get(), *reg, false, 1.0f));
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"ffd.FFD", "ffd.FLD", "ffd_x.nii.gz", "ffd_y.nii.gz",
                                                "ffd_z.nii.gz", "ffd.nii.gz"}));
  // The grid file holds the optimised offsets, parameter by parameter, not the
  // identity the fold leaves behind.
  kvrTransformBase* grid = nullptr;
  ASSERT_TRUE(kvr::ReadTransformFromFile(grid, dir.File("ffd.FFD")));
  std::unique_ptr<kvrTransformBase> ownGrid(grid);
  ASSERT_EQ(grid->GetNoParameters(), optimised->GetNoParameters());
  for (int i = 0; i < grid->GetNoParameters(); ++i)
    ASSERT_NEAR(grid->GetParameters(i), optimised->GetParameters(i), 1e-4f) << i;
  EXPECT_GT(grid->GetMaxAbsValueFromParameters(), 0.0f);
  // The field (no earlier concatenation) maps every one of its grid points as
  // the optimised grid does.
  kvrTransformBase* fieldBack = nullptr;
  ASSERT_TRUE(kvr::ReadTransformFromFile(fieldBack, dir.File("ffd.FLD")));
  std::unique_ptr<kvrTransformBase> ownField(fieldBack);
  auto* field = dynamic_cast<kvrTransformFields*>(fieldBack);
  ASSERT_NE(field, nullptr);
  const kvrImageInfo& fieldGrid = *field->GetTransformFieldImages()[0].GetImageInfo();
  int moved = 0;
  for (int y = 0; y < fieldGrid.iSize[1]; y += 3)
    for (int x = 0; x < fieldGrid.iSize[0]; x += 3) {
      float p[4] = {float(x), float(y), 0, 0};
      fieldGrid.ImageToWorld(p);
      float want[4] = {p[0], p[1], p[2], p[3]}, got[4] = {p[0], p[1], p[2], p[3]};
      optimised->TransformWorldToWorld(p, want);
      field->TransformWorldToWorld(p, got);
      for (int d = 0; d < 2; ++d) ASSERT_NEAR(got[d], want[d], 1e-3f) << x << " " << y;
      moved += std::fabs(want[0] - p[0]) + std::fabs(want[1] - p[1]) > 0.01f;
    }
  EXPECT_GT(moved, 0);

  kvrImageDataT<short> saved, target, source;
  ASSERT_TRUE(kvr::OpenImageSafe(&saved, dir.File("ffd.nii.gz")));
  ASSERT_TRUE(kvr::OpenImageSafe(&target, kSlicePd));
  ASSERT_TRUE(kvr::OpenImageSafe(&source, kSliceMoved));
  auto distance = [&target](const kvrImageDataT<short>& image) {
    double sum = 0;
    const short* a = image.GetImageData();
    const short* b = target.GetImageData();
    for (std::int64_t i = 0; i < target.GetNumberOfPixels(); ++i) sum += double(a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / target.GetNumberOfPixels());
  };
  ASSERT_EQ(saved.GetNumberOfPixels(), target.GetNumberOfPixels());
  EXPECT_LT(distance(saved), distance(source));
}

}  // namespace

// The failures of a run in its levels or after them, alike in both front
// ends: the status the docs give (kvralign, reg_option), the one "error: "
// line naming the cause, and no result file: the README's slices under a
// level whose steps are far too long for them (-length 50), where the search
// stretches the target 14 to 18 times. A coronal pair whose start (-pre 0)
// stretches it by 2 along its normal is no such failure: it keeps the plane.
TEST(RegOptionAndKvralign, RunsThatEndWithoutAResultSayWhyAndWriteNothing) {
  const kvrtest::PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  kvrtest::PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kvrtest::kSlicePlanes[4], pair));
  ASSERT_STREQ(pair.where->name, "coronal");
  // x -> x + n n.(x - c): a stretch by 2 along the slices' unit normal n
  // through the target's centre c.
  const kvrImageInfo& t = *pair.target.GetImageInfo();
  double n[3], c[3], length = 0.0;
  for (int r = 0; r < 3; ++r) {
    n[r] = t.fImageToWorldMatrix[r][2];
    length += n[r] * n[r];
    c[r] = t.fImageToWorldMatrix[r][3];
    for (int a = 0; a < 3; ++a) c[r] += t.fImageToWorldMatrix[r][a] * (t.iSize[a] - 1) / 2.0;
  }
  std::ostringstream stretch;
  for (int r = 0; r < 3; ++r) {
    double shift = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double m = (r == k ? 1.0 : 0.0) + n[r] * n[k] / length;
      stretch << m << " ";
      shift -= n[r] * n[k] / length * c[k];
    }
    stretch << shift << "\n";
  }
  stretch << "0 0 0 1\n";
  const std::string pd = Data("brain2d/pd_r10x13y17.nii.gz"), t1 = Data("brain2d/t1_border20.nii.gz");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "-o"; "@/" is the scratch folder
    int kvralignStatus, regOptionStatus;
    std::vector<std::string> said;  // in the one error line, from its start to the end of standard error
  };
  const Case cases[] = {
      {"a level whose steps stretch the slice beyond 10 times",
       {"-target", t1, "-source", pd, "-pre", "3", "-Reg", "1", "-sub", "8", "8", "1", "-steps", "-4", "-length", "50",
        "-linesearch", "1", "-smootht", "-1", "-smoothr", "-1", "-MI", "1", "2", "32"},
       1,
       1,
       {"error: level 1 ended with the target scaled by ",
        " against the run's start (along its principal axes), beyond 0.1 to 10: no two images of one subject differ "
        "so, the search has gone astray; a shorter -length or fewer -steps at level 1 holds it; no result saved\n"}},
  };
  // kvralign or reg_option -aff on `run`: its status and standard error.
  const auto runFrontEnd = [](bool kvralign, const std::vector<std::string>& run, const std::string& folder) {
    if (kvralign) {
      const kvralign_test::RunResult r = kvralign_test::RunKvralign(run, folder);
      return std::make_pair(r.status, r.err);
    }
    const Outcome o = RunRegOption(Concat({"-aff"}, run), true);
    return std::make_pair(o.status, o.err);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool kvralign : {true, false}) {
      SCOPED_TRACE(kvralign ? "kvralign" : "reg_option");
      Scratch dir;
      ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
      std::ofstream(dir.File("stretch.mat")) << stretch.str();
      std::vector<std::string> run = {"-o", dir.File("result")};
      for (std::string a : k.args) {
        if (a.compare(0, 2, "@/") == 0) a = dir.File(a.substr(2));
        run.push_back(a);
      }
      const auto [status, err] = runFrontEnd(kvralign, run, dir.path());
      EXPECT_EQ(status, kvralign ? k.kvralignStatus : k.regOptionStatus) << err;
      for (const char* written : {"result.AFF", "result.nii.gz"}) EXPECT_EQ(dir.Names().count(written), 0u) << written;
      const std::size_t at = err.find("error: ");
      EXPECT_EQ(err.find("error: ", at + 1), std::string::npos) << "more than one error line:\n" << err;
      std::size_t from = at;
      for (const std::string& part : k.said)
        if (from != std::string::npos) from = err.find(part, from);
      EXPECT_TRUE(from != std::string::npos && err.size() == from + k.said.back().size())
          << "the one error line is not:\n" << k.said[0] << "...\n" << err;
    }
  }
  // A start that stretches the coronal pair along its normal keeps every
  // point of the target's plane on the source's: it is a map between the
  // planes (as one between slices of different thickness is), searched from
  // and written, in both front ends alike.
  for (const bool kvralign : {true, false}) {
    SCOPED_TRACE(kvralign ? "kvralign, the stretch start" : "reg_option, the stretch start");
    Scratch dir;
    ASSERT_TRUE(kvrtest::PlacedSlicePairs::Save(pair, dir.path()));
    std::ofstream(dir.File("stretch.mat")) << stretch.str();
    const std::vector<std::string> run = {"-o", dir.File("result"), "-target", dir.File("target.nii.gz"), "-source",
                                          dir.File("source.nii.gz"), "-pre", "0", dir.File("stretch.mat"), "-Reg",
                                          "1", "-sub", "2", "2", "1", "-steps", "20"};
    const auto [status, err] = runFrontEnd(kvralign, run, dir.path());
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("error: "), std::string::npos) << err;
    for (const char* written : {"result.AFF", "result.nii.gz"}) EXPECT_EQ(dir.Names().count(written), 1u) << written;
  }
}
