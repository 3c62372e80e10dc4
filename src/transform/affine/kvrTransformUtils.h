#pragma once

#include <string>

class kvrTransformBase;

namespace kvr
{
// Maps a world point through a chain of transformations in list order. out
// receives in's first `dimension` entries first; null entries are skipped.
// False for a null list or count < 1.
bool TransformWorld2WorldByCollection(const kvrTransformBase* const* list, int count, int dimension,
                                      const float* in, float* out);
// True when the upper-cased type tag contains "AFF" (so "AFFS" counts too).
bool IsAffTransform(const kvrTransformBase* t);
// True when the type tag is exactly "AFF": the affine and matrix
// transformations, not the several-affines family ("AFFS").
bool IsExactlyAffTransform(const kvrTransformBase* t);
// True when the upper-cased type tag contains "AFF" or "MTX".
bool IsAffineMatrix(const kvrTransformBase* t);
// True when the upper-cased string, or its extension, is "FFD", "GRID" or "FBS".
bool IsFFDTransform(std::string s);
// The string test applied to t's type tag; false for null.
bool IsFFDTransform(const kvrTransformBase* t);
// Writes text to the file name (created or truncated). False, after
// "error: save to file name <name> fail! " on standard error, when the file
// cannot be opened or the text cannot be written completely.
bool WriteTransformTextFile(const std::string& name, const std::string& text);
} // namespace kvr
