/*
 * Compiles the linear interpolation model once, for short and float pixels with float results.
 */
#include "kvrImageModelingLinearT.h"

template class kvrImageModelingLinearT<short, float>;
template class kvrImageModelingLinearT<float, float>;
