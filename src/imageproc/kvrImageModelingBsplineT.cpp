/*
 * Instantiates the B-spline interpolation model's code once, for short pixels only.
 */
#include "kvrImageModelingBsplineT.h"

template class kvrImageModelingBsplineT<short, float>;
