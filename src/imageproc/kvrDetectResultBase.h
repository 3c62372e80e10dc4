#pragma once
// Root of the detection results: what a detector found in an image, accepted
// as a starting point for registration. Kinds of results are told apart by
// their type strings.

#include <string>

class kvrDetectResultBase {
 public:
  kvrDetectResultBase() : m_pAttachedData(nullptr) {}
  virtual ~kvrDetectResultBase() {}

  // Copies the base part into target and returns it; a null target gives null
  // and nothing is created.
  virtual kvrDetectResultBase* CloneTo(kvrDetectResultBase*& target) const;
  virtual std::string GetDetectResultType() const = 0;
  // True when type contains this result's type string anywhere.
  virtual bool IsThisDetectResultType(std::string type) const;
  // The same test on other's type string; false for null.
  virtual bool IsThisDetectResultType(const kvrDetectResultBase* other) const;

  // Carried along with the result and copied by CloneTo; not owned, never read.
  void* m_pAttachedData;
};
