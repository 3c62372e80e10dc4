#pragma once
// Transformation factory and file dispatch: the one place that maps type names
// and file extensions to transformation classes.

#include <string>
#include <vector>

class kvrTransformBase;

namespace kvr {

// Makes `transform` point at an object of the class named by `typeName`
// (any case; "AFF", "MTX", "MAT", "AFFS", "FFD", "NII", "GIPL", "FFDMI", "FLD",
// "MATRIX"). An existing object whose type tag
// equals the named class's tag is kept untouched; any other existing object is
// deleted and replaced by a default-constructed one, owned by the caller.
// An unknown name gives an error line and false, with the pointer unchanged.
bool NewTransformFromTypeName(kvrTransformBase*& transform, std::string typeName);

// Reads the transformation file `fileName`, whose extension names its type, into
// `transform` (created or kept as by NewTransformFromTypeName). On any failure
// the error lines are printed, false is returned and the caller's pointer and
// object are left exactly as they were.
bool ReadTransformFromFile(kvrTransformBase*& transform, std::string fileName);

// Writes the transformation's text form to exactly `fileName` (no extension is
// added), built under a temporary name beside it and renamed onto it (with the
// active result file set's files when there is one). False, with an error
// line, for a null transformation or name, or a file that cannot be written;
// the earlier file is then left as it was.
bool SaveTransform(const kvrTransformBase* transform, const char* fileName);

// The files transform.SaveTransform2Disc(name) writes: its text file first
// (the type tag added as the class adds it; a plain matrix name for the
// matrix transformation's ".mat"/".matrix"), then, for a displacement field
// of 2 to 4 dimensions, its component images. For a caller to check the names
// before any work is done.
std::vector<std::string> TransformSaveFileNames(const kvrTransformBase& transform, const std::string& name);

}  // namespace kvr
