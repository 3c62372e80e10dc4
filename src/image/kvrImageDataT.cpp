/*
 * Explicitly instantiates the short and float images here, once, matching the header's extern
 * template declarations.
 */
#include "kvrImageDataT.h"

template class kvrImageDataT<short>;
template class kvrImageDataT<float>;
