/*
 * Keeps a growable ring of bytes in one heap block with a read index and a write index; read ==
 * write means empty, which is why one storage byte stays free. Appends grow the block through
 * MakeRoom, Reserve and Regrow, and each regrowth copies the content to index 0 of the new block.
 * Peek methods read at offsets from the read index without moving it, and the Get methods peek and
 * then Consume. Bad counts are logged and answered with 0, an empty string, false or nullptr
 * instead of an exception.
 */
#include "common/CircularBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "loggfunc/loggfunc.h"

namespace {

// One storage byte always stays free, so the largest content is one less.
constexpr int kMaxStorageSize = INT_MAX;

// Logs a negative value and answers true so the caller can return at once; zero and positive
// values pass silently.
bool RefuseNegative(const char* what, int value) {
  if (value >= 0) return false;
  QVN_LOG(kLogError, kLogMaskGeneral, "Circular buffer: negative %s %d refused.", what, value);
  return true;
}

// Storage is one byte more than the requested content and at least 2: size 0 gives 2, size 10
// gives 11, and a negative size counts as 0.
int StorageSizeFor(int size) {
  if (size < 0) size = 0;
  if (size >= kMaxStorageSize) size = kMaxStorageSize - 1;
  return size == 0 ? 2 : size + 1;
}

}  // namespace

CCircularBuffer::CCircularBuffer(int size)
    : m_storageSize(StorageSizeFor(size)), m_storage(new uint8_t[m_storageSize]) {
  // A negative size is only logged; the buffer has already been made with the minimum storage.
  RefuseNegative("size", size);
}

CCircularBuffer::CCircularBuffer(const void* bytes, int length)
    : m_storageSize(StorageSizeFor(bytes ? length : 0)), m_storage(new uint8_t[m_storageSize]) {
  // Without bytes the length is ignored, and the buffer starts empty with the minimum storage.
  if (bytes && !RefuseNegative("length", length) && length > 0) {
    std::memcpy(m_storage, bytes, static_cast<size_t>(length));
    m_write = length;
  }
}

CCircularBuffer::CCircularBuffer(const CCircularBuffer& other)
    : m_storageSize(other.m_storageSize),
      m_storage(new uint8_t[other.m_storageSize]),
      m_read(other.m_read),
      m_write(other.m_write) {
  std::memcpy(m_storage, other.m_storage, static_cast<size_t>(m_storageSize));
}

CCircularBuffer& CCircularBuffer::operator=(const CCircularBuffer& other) {
  if (this == &other) return *this;
  // The new block is filled before the old one is freed, so a failing allocation leaves this
  // buffer as it was.
  auto* storage = new uint8_t[other.m_storageSize];
  std::memcpy(storage, other.m_storage, static_cast<size_t>(other.m_storageSize));
  delete[] m_storage;
  m_storage = storage;
  m_storageSize = other.m_storageSize;
  m_read = other.m_read;
  m_write = other.m_write;
  return *this;
}

CCircularBuffer::~CCircularBuffer() { delete[] m_storage; }

int CCircularBuffer::GetLength() const {
  // When the content wraps, the part before the end of storage is added to the part at its start:
  // storage 8, read 6, write 2 gives 2 + 8 − 6 = 4.
  return m_write >= m_read ? m_write - m_read : m_write + m_storageSize - m_read;
}

int CCircularBuffer::Advance(int index, int n) const {
  // The sum is taken in 64 bits so that an index near INT_MAX plus n cannot overflow before the
  // modulo.
  return static_cast<int>((static_cast<int64_t>(index) + n) % m_storageSize);
}

int CCircularBuffer::IndexDistance(int a, int b) const {
  return static_cast<int>((static_cast<int64_t>(m_storageSize) + a - b) % m_storageSize);
}

bool CCircularBuffer::IsStoredPosition(int storageIndex) const {
  if (storageIndex < 0 || storageIndex >= m_storageSize) return false;
  if (m_read <= m_write) return storageIndex >= m_read && storageIndex < m_write;
  return storageIndex >= m_read || storageIndex < m_write;
}

// Content wraps only when read is past write and write is not 0. With write 0 the content ends at
// the last storage byte: storage 8, read 5, write 0 is bytes 5 to 7 in one piece.
bool CCircularBuffer::IsContiguous() const { return !(m_read > m_write && m_write != 0); }

char CCircularBuffer::HexDigit(unsigned nibble) { return "0123456789ABCDEF"[nibble & 0x0F]; }

bool CCircularBuffer::RangeStored(int offset, int n) const {
  return offset >= 0 && n >= 0 && static_cast<int64_t>(offset) + n <= GetLength();
}

// The content is copied in order to the start of the new block, which must be larger than the
// length; read and write then become 0 and the length.
void CCircularBuffer::Regrow(int newStorageSize) {
  const int length = GetLength();
  auto* storage = new uint8_t[newStorageSize];
  CopyTo(storage, 0, length);
  delete[] m_storage;
  m_storage = storage;
  m_storageSize = newStorageSize;
  m_read = 0;
  m_write = length;
}

void CCircularBuffer::Reserve(int n) {
  // n counts content bytes and the storage becomes n + 1; a request that already fits changes
  // nothing.
  if (n < m_storageSize) return;
  if (n >= kMaxStorageSize) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Circular buffer: size %d refused.", n);
    return;
  }
  Regrow(n + 1);
}

bool CCircularBuffer::MakeRoom(int64_t needed) {
  if (needed <= GetMaxSize()) return true;
  if (needed >= kMaxStorageSize) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Circular buffer: size %lld refused.",
            static_cast<long long>(needed));
    return false;
  }
  // A block that does not fit grows the buffer by at least half, so an image
  // assembled from many small blocks is moved a few times instead of once per
  // block (which made building one quadratic in its size).
  const int64_t grown = static_cast<int64_t>(GetMaxSize()) + GetMaxSize() / 2;
  // With room for 100 bytes and 101 needed, the buffer grows to 150; with 400 needed it grows to
  // 400. The size always stays below kMaxStorageSize.
  Reserve(static_cast<int>(std::min<int64_t>(std::max(needed, grown), kMaxStorageSize - 1)));
  return true;
}

void CCircularBuffer::Linearise() { Regrow(m_storageSize); }

uint8_t* CCircularBuffer::GetData() {
  // Wrapped content is moved first so that the returned pointer covers all stored bytes in order.
  if (!IsContiguous()) Linearise();
  return m_storage + m_read;
}

bool CCircularBuffer::Equals(const CCircularBuffer& other) const {
  const int length = GetLength();
  if (length != other.GetLength()) return false;
  // Bytes are compared from each buffer's read index, so equal content counts as equal even at
  // different storage sizes or positions.
  for (int i = 0; i < length; ++i)
    if (PeekByte(i) != other.PeekByte(i)) return false;
  return true;
}

void CCircularBuffer::PutByte(uint8_t byte) {
  if (IsFull()) {
    const int maxSize = GetMaxSize();
    // A full buffer doubles its room, or jumps to the largest size once doubling would pass it.
    Reserve(maxSize > (kMaxStorageSize - 1) / 2 ? kMaxStorageSize - 1 : 2 * maxSize);
    if (IsFull()) return;  // at the size limit: refused and logged by Reserve
  }
  m_storage[m_write] = byte;
  m_write = Advance(m_write, 1);
}

void CCircularBuffer::Append(const uint8_t* bytes, int length) {
  if (RefuseNegative("length", length) || length == 0 || !bytes) return;
  if (!MakeRoom(static_cast<int64_t>(length) + GetLength())) return;
  // MakeRoom may have regrown the block and reset write, so the split is computed after it. For
  // example, with storage 8, write 6 and 4 bytes, 2 bytes go to 6 and 7 and 2 to 0 and 1, leaving
  // write at 2.
  const int first = std::min(length, m_storageSize - m_write);
  std::memcpy(m_storage + m_write, bytes, static_cast<size_t>(first));
  if (first < length) std::memcpy(m_storage, bytes + first, static_cast<size_t>(length - first));
  m_write = Advance(m_write, length);
}

void CCircularBuffer::Append(const char* text) {
  if (text) Append(text, static_cast<int>(std::strlen(text)));
}

void CCircularBuffer::Append(const CCircularBuffer& other) {
  const int length = other.GetLength();
  if (length == 0) return;
  if (&other == this) {
    // Appending the buffer to itself goes through a copy, because growing would free the block
    // being read from.
    const CCircularBuffer copy(*this);
    Append(copy);
    return;
  }
  // Room for the whole length is made once, so the two inner appends never grow the buffer; the
  // other buffer's content is taken in its one or two stored pieces.
  if (!MakeRoom(static_cast<int64_t>(length) + GetLength())) return;
  const int first = std::min(length, other.m_storageSize - other.m_read);
  Append(other.m_storage + other.m_read, first);
  if (first < length) Append(other.m_storage, length - first);
}

void CCircularBuffer::PutUInt(uint32_t value, int count) {
  if (count < 1 || count > 4) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Circular buffer: integer width %d refused.", count);
    return;
  }
  uint8_t bytes[4];
  for (int i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
  Append(bytes, count);
}

uint8_t CCircularBuffer::PeekByte(int i) const {
  if (i < 0 || i >= GetLength()) return 0;
  return m_storage[Advance(m_read, i)];
}

uint32_t CCircularBuffer::PeekUInt(int count, int offset) const {
  if (RefuseNegative("count", count) || RefuseNegative("offset", offset)) return 0;
  // At most 4 bytes are read: with count 6 only the first 4 count, and if fewer than that are
  // stored the answer is 0.
  const int n = std::min(count, 4);
  if (!RangeStored(offset, n)) return 0;
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | PeekByte(offset + i);
  return value;
}

std::string CCircularBuffer::PeekString(int n) const {
  // All or nothing: if fewer than n bytes are stored, the answer is an empty string.
  if (RefuseNegative("count", n) || !RangeStored(0, n)) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  CopyTo(text.data(), 0, n);
  return text;
}

bool CCircularBuffer::CopyTo(void* destination, int offset, int n) const {
  // n == -1 with offset 0 means the whole content; with any other offset, -1 is refused as
  // negative.
  if (n == -1 && offset == 0) n = GetLength();
  if (RefuseNegative("count", n) || RefuseNegative("offset", offset)) return false;
  if (!RangeStored(offset, n)) return false;
  if (n == 0) return true;
  // A null destination is accepted only when n is 0.
  if (!destination) return false;
  auto* out = static_cast<uint8_t*>(destination);
  const int start = Advance(m_read, offset);
  const int first = std::min(n, m_storageSize - start);
  std::memcpy(out, m_storage + start, static_cast<size_t>(first));
  if (first < n) std::memcpy(out + first, m_storage, static_cast<size_t>(n - first));
  return true;
}

std::unique_ptr<CCircularBuffer> CCircularBuffer::CopyRange(int offset, int n) const {
  if (n == -1 && offset == 0) n = GetLength();
  if (RefuseNegative("count", n) || RefuseNegative("offset", offset)) return nullptr;
  if (!RangeStored(offset, n)) return nullptr;
  // The copy gets 16 bytes of spare room unless that would pass INT_MAX.
  auto copy = std::make_unique<CCircularBuffer>(n > INT_MAX - 17 ? n : n + 16);
  const int start = Advance(m_read, offset);
  const int first = std::min(n, m_storageSize - start);
  copy->Append(m_storage + start, first);
  if (first < n) copy->Append(m_storage, n - first);
  return copy;
}

int CCircularBuffer::Find(uint8_t byte, int start) const {
  if (RefuseNegative("start", start)) return -1;
  const int length = GetLength();
  for (int i = start; i < length; ++i)
    if (m_storage[Advance(m_read, i)] == byte) return i;
  return -1;
}

std::string CCircularBuffer::ToHexString(bool spaced) const {
  const int length = GetLength();
  std::string text;
  text.reserve(static_cast<size_t>(length) * (spaced ? 3 : 2));
  for (int i = 0; i < length; ++i) {
    const uint8_t b = PeekByte(i);
    text += HexDigit(b >> 4);
    text += HexDigit(b);
    // The spaced form puts a blank after every byte, the last one included, as in "AB CD ".
    if (spaced) text += ' ';
  }
  return text;
}

void CCircularBuffer::Consume(int n) {
  if (RefuseNegative("count", n)) return;
  // Consuming the length or more empties the buffer.
  if (n >= GetLength()) {
    Clear();
    return;
  }
  m_read = Advance(m_read, n);
}

uint32_t CCircularBuffer::GetUInt(int count) {
  if (RefuseNegative("count", count)) return 0;
  // All count bytes are consumed, even when PeekUInt reads only 4 of them or finds too few and
  // answers 0.
  const uint32_t value = PeekUInt(count, 0);
  Consume(count);
  return value;
}

std::string CCircularBuffer::GetString(int n) {
  if (RefuseNegative("count", n)) return std::string();
  // With fewer than n bytes stored, the text is empty and Consume still empties the buffer.
  std::string text = PeekString(n);
  Consume(n);
  return text;
}

std::unique_ptr<CCircularBuffer> CCircularBuffer::GetBuffer(int n) {
  // Unlike GetString, having too few stored bytes leaves the buffer untouched and answers nullptr.
  if (RefuseNegative("count", n) || n > GetLength()) return nullptr;
  auto copy = CopyRange(0, n);
  Consume(n);
  return copy;
}

void CCircularBuffer::Reverse() {
  // GetData linearises first, so the reversal covers the content in order.
  reverse_bytes(GetData(), GetLength());
}

void reverse_bytes(uint8_t* bytes, int length) {
  // A null pointer or fewer than two bytes leaves nothing to reverse.
  if (!bytes || length <= 1) return;
  std::reverse(bytes, bytes + length);
}
