/*
 * Explicit instantiations of the image reading, reporting and saving templates, compiled once here
 * so that the extern template declarations in the header resolve to them.
 */
#include "kvrImageIO.h"

namespace kvr {

template void ReportImageStore<short>(const kvrImageDataT<short>&, const std::string&, const std::string&);
template void ReportImageStore<float>(const kvrImageDataT<float>&, const std::string&, const std::string&);
template bool OpenImage<short>(kvrImageDataT<short>*, std::string);
template bool OpenImage<float>(kvrImageDataT<float>*, std::string);
// Only short is instantiated, the one type the static_assert in OpenImageSafe admits.
template bool OpenImageSafe<short>(kvrImageDataT<short>*, std::string, const std::string&);
template bool SaveImage<short>(const kvrImageDataT<short>*, unsigned short, std::string);
template bool SaveImage<float>(const kvrImageDataT<float>*, unsigned short, std::string);

}  // namespace kvr
