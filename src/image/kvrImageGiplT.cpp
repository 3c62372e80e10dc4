/*
 * Compiles kvrImageGiplT for short and float pixels once; the header declares both extern, so
 * other files reuse these.
 */
#include "kvrImageGiplT.h"

template class kvrImageGiplT<short>;
template class kvrImageGiplT<float>;
