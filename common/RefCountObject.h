#pragma once
#include <atomic>

namespace vlCommonClasses {

// Shared lifetime for services and distributions: the holder that drops the
// last reference deletes the object.
class CRefCountObject {
 public:
  CRefCountObject() = default;
  virtual ~CRefCountObject() = default;
  CRefCountObject(const CRefCountObject&) = delete;
  CRefCountObject& operator=(const CRefCountObject&) = delete;

  long AddRef() { return ++m_count; }
  long Release() {
    long left = --m_count;
    if (left == 0) delete this;
    return left;
  }
  long RefCount() const { return m_count.load(); }

 private:
  std::atomic<long> m_count{1};
};

}  // namespace vlCommonClasses
