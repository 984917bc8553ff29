// Byte store of the discovery datagrams: a growable ring with a read and a
// write position, so entries can be consumed from the front while a message
// is read and appended at the end while one is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace LibSd {

class SdBuffer {
 public:
  SdBuffer();
  SdBuffer(const uint8_t* data, size_t size);
  explicit SdBuffer(const std::string& text);

  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  size_t Capacity() const { return store_.size(); }
  void Clear();
  // Makes room for at least `bytes` in total without losing content.
  void Reserve(size_t bytes);

  void AppendByte(uint8_t byte);
  void Append(const uint8_t* data, size_t size);
  void AppendText(const std::string& text);
  void Append(const SdBuffer& other);

  // Takes up to `size` bytes from the front; returns how many were taken.
  size_t Read(uint8_t* out, size_t size);
  // Drops up to `size` bytes from the front.
  void Drop(size_t size);

  // Byte at `offset` from the first stored byte; 0 outside the stored bytes.
  uint8_t PeekByte(size_t offset) const;
  // Unsigned big-endian integer of 1 to 4 bytes at `offset`; 0 when fewer
  // bytes are stored or the width is out of range.
  uint32_t PeekUInt(size_t offset, size_t width) const;
  // The first `size` bytes (at most the stored ones) as a text.
  std::string CopyText(size_t size) const;
  std::vector<uint8_t> Bytes() const;

  bool operator==(const SdBuffer& other) const;
  bool operator!=(const SdBuffer& other) const { return !(*this == other); }

 private:
  void Grow(size_t needed);

  std::vector<uint8_t> store_;
  size_t read_ = 0;
  size_t count_ = 0;
};

}  // namespace LibSd
