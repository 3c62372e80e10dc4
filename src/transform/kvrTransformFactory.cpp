#include "kvrTransformFactory.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformBase.h"
#include "kvrTransformMatrix.h"
#include "kvrTransformUtils.h"
#include "kvrUtil.h"

namespace {

// One accepted type name and the class it creates.
struct TransformTypeRow {
  const char* name;                  // upper case; matched exactly
  kvrTransformBase* (*create)();     // default-constructed object of the class
};

template <class T>
kvrTransformBase* CreateTransform() {
  return new T();
}

// Tested in this order on the upper-cased name. The local and deformable
// kinds take their rows between "MAT" and "MATRIX".
const TransformTypeRow kTransformTypeTable[] = {
    {"AFF", &CreateTransform<kvrTransformAffine>},
    {"MTX", &CreateTransform<kvrTransformMatrix>},
    {"MAT", &CreateTransform<kvrTransformMatrix>},
    {"AFFS", &CreateTransform<kvrTransformLocalAffines>},
    {"FFD", &CreateTransform<kvrTransformFFD>},
    {"NII", &CreateTransform<kvrTransformFFD>},
    {"GIPL", &CreateTransform<kvrTransformFFD>},
    {"FFDMI", &CreateTransform<kvrTransformFFD>},
    {"FLD", &CreateTransform<kvrTransformFields>},
    {"MATRIX", &CreateTransform<kvrTransformMatrix>},
};

const TransformTypeRow* FindTransformType(const std::string& upperName) {
  for (const TransformTypeRow& row : kTransformTypeTable)
    if (upperName == row.name) return &row;
  return nullptr;
}

}  // namespace

namespace kvr {

bool NewTransformFromTypeName(kvrTransformBase*& transform, std::string typeName) {
  case_upper(typeName);
  const TransformTypeRow* row = FindTransformType(typeName);
  if (row == nullptr) {
    std::cerr << "error: unknown transform file type:" << typeName << "\n";
    return false;
  }
  kvrTransformBase* fresh = row->create();
  // An existing object of the same family (same type tag) is kept as it is.
  if (transform != nullptr && transform->SameTransformType(fresh)) {
    delete fresh;
    return true;
  }
  delete transform;
  transform = fresh;
  if (glbVerboseOutput > 0) std::cout << "success: new transform " << typeName << "\n";
  return true;
}

bool ReadTransformFromFile(kvrTransformBase*& transform, std::string fileName) {
  // The file is read into a working object so that a failed read leaves the
  // caller's object untouched: a copy of the caller's object when the file's
  // type keeps it, otherwise a new object of the file's class.
  if (!kvr::CheckRegularFile(fileName)) return false;
  kvrTransformBase* copy = nullptr;
  if (transform != nullptr) transform->CloneTo(copy);
  if (transform != nullptr && copy == nullptr) {
    std::cerr << "error: reading transform file:" << fileName << " (the transformation cannot be copied)\n";
    return false;
  }
  kvrTransformBase* work = copy;
  if (!NewTransformFromTypeName(work, GetExtension(fileName))) {
    delete work;
    std::cerr << "error: unknown transform file:" << fileName << "\n";
    return false;
  }
  if (!work->SetTransformFromFile(fileName.c_str())) {
    delete work;
    std::cerr << "error: reading transform file:" << fileName << "\n";
    return false;
  }
  if (work == copy) {
    // Same family: the caller's object stays the one its pointer refers to.
    work->CloneTo(transform);
    delete work;
  } else {
    delete transform;
    transform = work;
  }
  return true;
}

bool SaveTransform(const kvrTransformBase* transform, const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    std::cerr << "error: save transform without a file name\n";
    return false;
  }
  if (transform == nullptr) {
    std::cerr << "error: save transform to " << fileName << ": no transformation\n";
    return false;
  }
  // Built beside the file and renamed onto it (with the active result file
  // set's files when there is one): a failed write leaves the earlier file.
  if (!WriteTransformTextFile(fileName, transform->GetPrintString())) {
    std::cerr << "\n";  // the writer's line has no line end
    return false;
  }
  return true;
}

std::vector<std::string> TransformSaveFileNames(const kvrTransformBase& transform, const std::string& name) {
  const std::string tag = transform.GetTransformType();
  const std::string ext = GetExtension(name);
  if (dynamic_cast<const kvrTransformMatrix*>(&transform) != nullptr) {
    const std::string upper = str_get_uppercase(ext);
    if (ext.empty()) return {name + "." + tag};
    if (upper == tag || upper == "MTX") return {GetFileNameNoExtension(name) + "." + upper};
    if (upper == "MAT" || upper == "MATRIX") return {name};
    return {name + "." + tag};
  }
  if (dynamic_cast<const kvrTransformFields*>(&transform) != nullptr) {
    static const char* const axes[4] = {"x", "y", "z", "t"};
    const std::string prefix = ext == tag ? GetFileNameNoExtension(name) : name;
    std::vector<std::string> names{prefix + "." + tag};
    const int dimension = transform.GetDimension();
    for (int d = 0; dimension >= 2 && dimension <= 4 && d < dimension; ++d)
      names.push_back(prefix + "_" + axes[d] + ".nii.gz");
    return names;
  }
  return {ext == tag ? name : name + "." + tag};
}

}  // namespace kvr
