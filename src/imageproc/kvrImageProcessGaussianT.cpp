/*
 * Compiles Gaussian smoothing once for each pairing of short and float input and output pixels.
 */
#include "kvrImageProcessGaussianT.h"

template class kvrImageProcessGaussianT<short, short>;
template class kvrImageProcessGaussianT<short, float>;
template class kvrImageProcessGaussianT<float, float>;
template class kvrImageProcessGaussianT<float, short>;
