#pragma once
// A small dense row-major matrix that owns its elements.

#include <cstddef>
#include <cstdlib>
#include <iostream>

template <class T>
class kvrMatrixT {
 public:
  kvrMatrixT() = default;

  // rows x cols zeros; a count below 1 gives an empty matrix.
  kvrMatrixT(int rows, int cols) {
    if (rows >= 1 && cols >= 1) Allocate(rows, cols, nullptr);
  }

  // rows x cols elements copied from data (row-major).
  kvrMatrixT(const T* data, int rows, int cols) {
    if (rows >= 1 && cols >= 1) Allocate(rows, cols, data);
  }

  kvrMatrixT(const kvrMatrixT& other) {
    if (other.m_pData != nullptr) Allocate(other.m_iRowNum, other.m_iColNum, other.m_pData);
  }

  virtual ~kvrMatrixT() { delete[] m_pData; }

  // Resize to rows x cols and zero every element. The array is kept when the
  // element count does not change. False (nothing changed) for a count below 1.
  virtual bool MallocNewData(int rows, int cols) {
    if (rows < 1 || cols < 1) return false;
    Reshape(rows, cols);
    for (std::size_t i = 0; i < Count(); ++i) m_pData[i] = T(0);
    return true;
  }

  // As above, but the elements are copied from data.
  virtual bool MallocNewData(const T* data, int rows, int cols) {
    if (rows < 1 || cols < 1) return false;
    if (data == m_pData && data != nullptr &&
        static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) == Count()) {
      m_iRowNum = rows;
      m_iColNum = cols;
      return true;
    }
    Reshape(rows, cols);
    for (std::size_t i = 0; i < Count(); ++i) m_pData[i] = data[i];
    return true;
  }

  virtual const T* GetData() const { return m_pData; }

  void SetValue(T value, int row, int col) { m_pData[row * m_iColNum + col] = value; }
  T GetValue(int row, int col) const { return m_pData[row * m_iColNum + col]; }
  int GetRowNum() const { return m_iRowNum; }
  int GetColNum() const { return m_iColNum; }
  bool IsSqrMatrix() const { return m_iRowNum == m_iColNum; }

  void SetAllValue(T value) {
    for (std::size_t i = 0; i < Count(); ++i) m_pData[i] = value;
  }

  kvrMatrixT& operator=(const kvrMatrixT& other) {
    if (&other == this) return *this;
    delete[] m_pData;
    m_pData = nullptr;
    m_iRowNum = 0;
    m_iColNum = 0;
    if (other.m_pData != nullptr) Allocate(other.m_iRowNum, other.m_iColNum, other.m_pData);
    return *this;
  }

  // Matrix product; the inner sizes must agree.
  kvrMatrixT operator*(const kvrMatrixT& other) const {
    if (m_iColNum != other.m_iRowNum) DimensionMismatch();
    kvrMatrixT r(m_iRowNum, other.m_iColNum);
    for (int i = 0; i < m_iRowNum; ++i)
      for (int j = 0; j < other.m_iColNum; ++j) {
        T s = T(0);
        for (int k = 0; k < m_iColNum; ++k)
          s += m_pData[i * m_iColNum + k] * other.m_pData[k * other.m_iColNum + j];
        r.m_pData[i * other.m_iColNum + j] = s;
      }
    return r;
  }

  kvrMatrixT operator*(T s) const {
    kvrMatrixT r(*this);
    for (std::size_t i = 0; i < r.Count(); ++i) r.m_pData[i] = m_pData[i] * s;
    return r;
  }

  kvrMatrixT operator+(const kvrMatrixT& other) const {
    if (m_iRowNum != other.m_iRowNum || m_iColNum != other.m_iColNum) DimensionMismatch();
    kvrMatrixT r(*this);
    for (std::size_t i = 0; i < r.Count(); ++i) r.m_pData[i] = m_pData[i] + other.m_pData[i];
    return r;
  }

  kvrMatrixT operator-(const kvrMatrixT& other) const {
    if (m_iRowNum != other.m_iRowNum || m_iColNum != other.m_iColNum) DimensionMismatch();
    kvrMatrixT r(*this);
    for (std::size_t i = 0; i < r.Count(); ++i) r.m_pData[i] = m_pData[i] - other.m_pData[i];
    return r;
  }

 protected:
  int m_iRowNum = 0;
  int m_iColNum = 0;
  T* m_pData = nullptr;

 private:
  std::size_t Count() const {
    return static_cast<std::size_t>(m_iRowNum) * static_cast<std::size_t>(m_iColNum);
  }

  // Only for a matrix that currently holds no array.
  void Allocate(int rows, int cols, const T* data) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    m_pData = new T[n];
    m_iRowNum = rows;
    m_iColNum = cols;
    for (std::size_t i = 0; i < n; ++i) m_pData[i] = data ? data[i] : T(0);
  }

  // Give the matrix rows x cols elements; the caller fills them.
  void Reshape(int rows, int cols) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (n != Count() || m_pData == nullptr) {
      delete[] m_pData;
      m_pData = new T[n];
    }
    m_iRowNum = rows;
    m_iColNum = cols;
  }

  // Mismatched sizes are a programming error, never a data error.
  [[noreturn]] static void DimensionMismatch() {
    std::cerr << "Dimension not matched";
    std::cerr.flush();
    std::abort();
  }
};
