/*
 * Instantiates the morphology operations once, for images of short values.
 */
#include "kvrMorphologyT.h"

template class kvrMorphologyT<short>;
