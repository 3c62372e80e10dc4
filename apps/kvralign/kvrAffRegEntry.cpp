/*
 * Prints the program's banner and citation line, then settles the call by its arguments. A bare
 * call, or a lone -h or -H, gets the usage line and the short or long option list and ends with
 * status 0 without reading any image. Any other command line is echoed and handed whole to
 * kvraffreg_option, whose exit status is passed back unchanged. Usage and HELP only write to
 * standard output and share the usage line printed before them.
 */
#include "kvrAffRegEntry.h"

#include <cstring>
#include <iostream>

#include "kvrAffRegDriver.h"
#include "kvrConsole.h"
#include "kvrVersion.h"

namespace {

// Printed before either option list, so both the bare call and -h / -H open with the same line.
const char* const kUsageLine = "  kvralign [options]        \n";

}  // namespace

// The short list shows only the common options; the per-level optimisation settings, the metric
// choices and the extra image pairs appear only in HELP.
void Usage() {
  std::cout << "  <-target img.>            (target image, some times referred to as test image)\n"
            << "  <-source img.>            (source image, some times referred to as ref image)\n"
            << "  <-o savename>             (string for saving transformed -source image, file names prefix)\n"
            << "  <-sub fx fy fz [ft]>      ([3 3 3], sampling spacing; positive: mm/ms; negative: pixels)\n"
            << "  <-maskt img.>             (mask image on target image, -maskr on source image) \n"
            << "  <-Reg i>                  ([1] number of registrations)\n"
            << "  <-pre Y>                   Y is pre-alignment options: [1] default identity \n"
            << "                             2 pre-align by image centre points \n"
            << "                             3 pre-align by image gray level centre \n"
            << " \n";
  // Flushed so the list is out in full before the program returns.
  std::cout.flush();
}

// The -MI pdf and MI types listed here are the ones the option parser accepts (pdf 1 to 3, type 1
// or 2); the bin range is checked by the metric itself, so a change there must be made in both
// places.
void HELP() {
  std::cout
      << "  <-target img.>            (target image, some times referred to as test image)\n"
      << "  <-source img.>            (source image, some times referred to as ref image)\n"
      << "  <-o savename>             (string for saving transformed -source image, file names prefix)\n"
      << "  <-notsaveimage>           (do not save resultant images)\n"
      << "  <-sub fx fy fz [ft]>      ([3 3 3], sampling spacing; positive: millimeter/seconds interval; negative: "
         "pixels interval)\n"
      << "  <-roi i i i>              (roi region on target image from x, y, z pixel size, will be transformed by "
         "-locpre i if put before) \n"
      << "  <-ROI i i i>              (roi region on target image to x, y, z pixel size, will be transformed by "
         "-locpre i if put before) \n"
      << "  <-maskt img.>             (mask image on target image, -maskr on source image) \n"
      << "  <-masktdi f>              ([0] dilate the target mask region with f mm, -maskrdi the source mask)\n"
      << "  <-smootht f>              ([0] f (mm) Gaussian smooth on target image, -1: image scale. -smoothr for "
         "source image)\n"
      << "  <-Reg i>                  ([1] number of registrations)\n"
      << "------------------------------------------------------\n"
      << "  OPTIONS of gradient optimization computation; use setting in previous -Reg when un-set \n"
      << "  <-steps i...i>            ([50] number of iterations in gradient descent optimization, multi-input "
         "related to -Reg)\n"
      << "  <-length f...f>           ([0.2] optimization step length, multi-input related to -Reg)\n"
      << "  <-regular f...f>          ([1] regular rate in regular gradient search for resetting length and diff "
         "length /= regular when gradient direction turn back) \n"
      << "  <-linesearch i...i>       ([1] line search along cost function gradient direction, 1:yes,-1:no,0:use "
         "default, recommend Reg-1 use)\n"
      << "------------------------------------------------------\n"
      << "  OPTIONS of  AFFINE transformation registration: \n"
      << "  <-pre Y>                   Y is pre-alignment options: [1] default identity \n"
      << "                             2 pre-align by image centre points \n"
      << "                             3 pre-align by image gray level centre \n"
      << "  <-pre 0 T.TFM>            (T is pre-alignment transformation file which has same transform type as "
         "given)\n"
      << "------------------------------------------------------\n"
      << "  OPTIONS of similarity computation, default normalized mutual information\n"
      << "  <-MI pdf mitype hb>       (information similarity measure; pdf 1: B-spline Parzen window, 2: plain "
         "histogram, 3: the window on the source's intensities and plain bins on the target's; mitype 1: MI, 2: NMI; hb: histogram bins, 1 to 2048; defaults 1 2 64; see the options in "
         "docs/kvralign.md) \n"
      << "  <-MIIB e [i i]>           ([1] 1: NORMAL; 2: MASK; 3: EXCLUDE2PERCENT; 4: MASKEXCLUDE2PERCENT; 5: PRESET "
         "from to)\n"
      << "  <-cc>                     (square cross correlation/coefficient similarity) \n"
      << "  <-mimg n test1..n ref2..n w1..n> (MULTIPLE IMAGE input registration default NMI for other images, noted "
         "metric0 use -target/-source, and w0=1)\n"
      << "  <-mimgmetric i ss>         (set metric type for the ith, 1:n, metric, ss is nmi or cc; WEIGHT for NMI:CC "
         "is 5~10:1)\n"
      << "  <-mimgmaskt i img>         (mask target image for the ith, 1:n, OTHER metrics, NOT be transformed even "
         "with -pre or concatenation; -mimgmaskr for source; i==-1, set to all)\n";
  std::cout.flush();
}

// The banner is written on every call, help requests included, before any argument is looked at.
int KvrAlignMain(int argc, char** argv) {
  kvr::echo_kvr(argc, argv);
  std::cout << "\n  This tool from KVRPROJ provides the affine/rigid registration, please cite the paper below:\n"
            << "  \"kvrproj: the kvralign affine image registration program of the kvr library, version " KVR_VERSION "\"\n"
            << "\n";
  std::cout.flush();

  // No options at all is a request for the usage text, not an error, so the status is 0.
  if (argc <= 1) {
    std::cout << kUsageLine;
    Usage();
    return 0;
  }
  // Only a lone -h or -H is a help request; either one among other arguments goes to the parser,
  // which does not use it. The null test guards strcmp.
  if (argc == 2 && argv[1] != nullptr) {
    if (std::strcmp(argv[1], "-h") == 0) {
      std::cout << kUsageLine;
      Usage();
      return 0;
    }
    if (std::strcmp(argv[1], "-H") == 0) {
      std::cout << kUsageLine;
      HELP();
      return 0;
    }
  }

  // Echoed before parsing, so the command line appears in the output even when a later option or
  // image is refused.
  kvr::echo_arguments(argc, argv);
  // The status follows the driver: 0 success, 1 refused options or a failed run, -1 a missing or
  // unreadable target, source or mask.
  return kvraffreg_option(argc, argv);
}
