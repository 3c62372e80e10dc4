/*
 * Builds the NIfTI-1 reader and writer once for short and float pixels, including the converting
 * 16-bit reader.
 */
#include "kvrImageNiftiT.h"

template class kvrImageNiftiT<short>;
template class kvrImageNiftiT<float>;
template bool kvrImageNiftiT<short>::OpenImageSafe<short, 0>(kvrImageDataT<short>*, std::string);
