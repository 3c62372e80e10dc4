// A program of another project using the installed kvr: prints the version of
// the headers it was built with and the size of an image.
#include <cstdio>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrVersion.h"

int main(int argc, char** argv) {
  glbVerboseOutput = 0;  // no progress lines
  kvrImageDataT<short> image;
  if (argc < 2 || !kvr::OpenImageSafe(&image, argv[1])) return 1;
  const int* size = image.GetImageInfo()->iSize;
  std::printf("kvr %s\n%d x %d x %d\n", KVR_VERSION, size[0], size[1], size[2]);
  return 0;
}
