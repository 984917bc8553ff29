#pragma once
// The byte stream of the device sides: a growable ring with big-endian access,
// so protocol fields can be read and written where they lie.
//
// Counts and offsets are ints because callers compute them from wire fields;
// a negative count or offset is refused (nothing is read, written or consumed),
// except the documented -1 "whole content" of CopyTo and CopyRange.
#include <cstdint>
#include <memory>
#include <string>

class CCircularBuffer {
 public:
  // Empty, with room for size bytes before it first grows.
  explicit CCircularBuffer(int size = 0);
  // A copy of length bytes (nothing when bytes is null or length negative).
  CCircularBuffer(const void* bytes, int length);
  CCircularBuffer(const CCircularBuffer& other);
  CCircularBuffer& operator=(const CCircularBuffer& other);
  ~CCircularBuffer();

  int GetLength() const;
  int GetSize() const { return GetLength(); }
  int GetMaxSize() const { return m_storageSize - 1; }
  bool IsEmpty() const { return m_read == m_write; }
  bool HasData() const { return m_read != m_write; }
  bool IsFull() const { return Advance(m_write, 1) == m_read; }
  void Clear() { m_read = m_write = 0; }
  // Grows to hold at least n bytes; smaller requests do nothing.
  void Reserve(int n);
  void Linearise();
  // The first stored byte, with the contents made contiguous first.
  uint8_t* GetData();
  bool Equals(const CCircularBuffer& other) const;

  // Appending grows the storage when the bytes do not fit: a single byte
  // doubles the maximum size; a block grows it to the larger of an exact fit
  // and one and a half times the old maximum size.
  void PutByte(uint8_t byte);
  void PutByte(char byte) { PutByte(static_cast<uint8_t>(byte)); }
  void PutByte(int byte) { PutByte(static_cast<uint8_t>(byte)); }
  void Append(const uint8_t* bytes, int length);
  void Append(const char* bytes, int length) {
    Append(reinterpret_cast<const uint8_t*>(bytes), length);
  }
  void Append(const char* text);
  void Append(const std::string& text) { Append(text.data(), static_cast<int>(text.size())); }
  void Append(const CCircularBuffer& other);
  // The low count bytes of value, most significant first; count 1 to 4.
  void PutUInt(uint32_t value, int count);
  void PutUInt(int value, int count) { PutUInt(static_cast<uint32_t>(value), count); }

  // 0 when i is not a stored position.
  uint8_t PeekByte(int i) const;
  // Big-endian value of min(count, 4) bytes at offset; 0 when not all stored.
  uint32_t PeekUInt(int count, int offset = 0) const;
  uint8_t PeekUInt8() const { return static_cast<uint8_t>(PeekUInt(1, 0)); }
  // The first n bytes, or empty when fewer are stored.
  std::string PeekString(int n) const;
  // n = -1 copies the whole content (offset 0). False, copying nothing, when
  // the range is not stored.
  bool CopyTo(void* destination, int offset, int n) const;
  // A copy of the range (n = -1: everything); null when the range is not stored.
  std::unique_ptr<CCircularBuffer> CopyRange(int offset, int n) const;
  // Logical position of the first byte at or after start, or -1.
  int Find(uint8_t byte, int start = 0) const;
  std::string ToHexString(bool spaced) const;

  // Drops the first n bytes; n at or above the length empties the buffer.
  void Consume(int n);
  // PeekUInt(count, 0), then consumes count bytes even when too few were
  // stored (which empties the buffer): callers test the length first.
  uint32_t GetUInt(int count);
  uint8_t GetUInt8() { return static_cast<uint8_t>(GetUInt(1)); }
  std::string GetString(int n);
  // Null when fewer than n bytes are stored.
  std::unique_ptr<CCircularBuffer> GetBuffer(int n);
  void Reverse();

 private:
  int Advance(int index, int n) const;
  int IndexDistance(int a, int b) const;
  bool IsStoredPosition(int storageIndex) const;
  bool IsContiguous() const;
  static char HexDigit(unsigned nibble);
  // Moves the contents to the start of new storage of newStorageSize bytes.
  void Regrow(int newStorageSize);
  // Grows so that `needed` bytes fit; false (logged) when they never can.
  bool MakeRoom(int64_t needed);
  // Whether offset..offset+n lies within the stored bytes.
  bool RangeStored(int offset, int n) const;

  int m_storageSize;
  uint8_t* m_storage;
  int m_read = 0;
  int m_write = 0;
};

// Reverses length bytes in place.
void reverse_bytes(uint8_t* bytes, int length);
