/*
 * Instantiates the interpolation model's code once, for short and for float pixels.
 */
#include "kvrImageModelingBaseT.h"

template class kvrImageModelingBaseT<short, float>;
template class kvrImageModelingBaseT<float, float>;
