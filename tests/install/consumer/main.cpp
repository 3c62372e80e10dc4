// A program of another project using the installed kvr: prints the size of an image.
#include <cstdio>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"

int main(int argc, char** argv) {
  glbVerboseOutput = 0;  // no progress lines
  kvrImageDataT<short> image;
  if (argc < 2 || !kvr::OpenImageSafe(&image, argv[1])) return 1;
  const int* size = image.GetImageInfo()->iSize;
  std::printf("%d x %d x %d\n", size[0], size[1], size[2]);
  return 0;
}
