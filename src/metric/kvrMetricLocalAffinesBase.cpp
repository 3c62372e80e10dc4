/*
 * Defines the mix-in's virtual destructor out of line, with the default behaviour and nothing
 * else.
 */
#include "kvrMetricLocalAffinesBase.h"

kvrMetricLocalAffinesBase::~kvrMetricLocalAffinesBase() = default;
