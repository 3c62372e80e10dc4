#pragma once
// Everything of the utility layer in one include.

#include "kvrConsole.h"
#include "kvrFileUtils.h"
#include "kvrMathUtils.h"
#include "kvrMatrixOPT.h"
#include "kvrMatrixT.h"
#include "kvrNumberText.h"
#include "kvrPointT.h"
#include "kvrStringUtils.h"
#include "kvrTextUtils.h"
#include "kvrVectorUtils.h"
