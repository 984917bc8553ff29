/*
 * Provides a growable circular byte buffer. Bytes are appended at (read_ + count_) modulo the
 * capacity and consumed from read_. Grow copies the content to a larger vector so it starts at
 * index 0. All access goes through the modulo, so callers never see the wrap point.
 */
#include "service_discovery/SdBuffer.h"

#include <algorithm>

namespace LibSd {

namespace {
constexpr size_t kInitialSize = 16;
}

// The store starts at 16 bytes; Clear keeps whatever capacity has been reached.
SdBuffer::SdBuffer() : store_(kInitialSize) {}

SdBuffer::SdBuffer(const uint8_t* data, size_t size) : store_(kInitialSize) { Append(data, size); }

SdBuffer::SdBuffer(const std::string& text) : store_(kInitialSize) { AppendText(text); }

void SdBuffer::Clear() {
  read_ = 0;
  count_ = 0;
}

void SdBuffer::Reserve(size_t bytes) {
  if (bytes > store_.size()) Grow(bytes);
}

void SdBuffer::Grow(size_t needed) {
  // Doubles from the current capacity until `needed` fits. Example: 16 bytes holding 10, appending
  // 10 asks for 20 and gets 32.
  size_t size = std::max(store_.size(), kInitialSize);
  while (size < needed) size *= 2;
  std::vector<uint8_t> bigger(size);
  // Copies in logical order, which unwraps content that crossed the end of the old store.
  for (size_t i = 0; i < count_; ++i) bigger[i] = store_[(read_ + i) % store_.size()];
  store_.swap(bigger);
  read_ = 0;
}

void SdBuffer::AppendByte(uint8_t byte) { Append(&byte, 1); }

void SdBuffer::Append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Asks for at least double the current content so repeated small appends grow geometrically.
  if (count_ + size > store_.size()) Grow(std::max(count_ + size, count_ * 2));
  for (size_t i = 0; i < size; ++i) store_[(read_ + count_ + i) % store_.size()] = data[i];
  count_ += size;
}

void SdBuffer::AppendText(const std::string& text) {
  Append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void SdBuffer::Append(const SdBuffer& other) {
  const std::vector<uint8_t> bytes = other.Bytes();
  Append(bytes.data(), bytes.size());
}

size_t SdBuffer::Read(uint8_t* out, size_t size) {
  const size_t n = std::min(size, count_);
  for (size_t i = 0; i < n; ++i) out[i] = store_[(read_ + i) % store_.size()];
  Drop(n);
  return n;
}

void SdBuffer::Drop(size_t size) {
  const size_t n = std::min(size, count_);
  read_ = (read_ + n) % store_.size();
  count_ -= n;
  // Resetting to 0 when empty keeps later writes from wrapping needlessly.
  if (count_ == 0) read_ = 0;
}

uint8_t SdBuffer::PeekByte(size_t offset) const {
  if (offset >= count_) return 0;
  return store_[(read_ + offset) % store_.size()];
}

uint32_t SdBuffer::PeekUInt(size_t offset, size_t width) const {
  // Checking offset against count_ first keeps `count_ - offset` from underflowing.
  if (width < 1 || width > 4 || offset > count_ || count_ - offset < width) return 0;
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | PeekByte(offset + i);
  return value;
}

std::string SdBuffer::CopyText(size_t size) const {
  const size_t n = std::min(size, count_);
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(PeekByte(i));
  return text;
}

std::vector<uint8_t> SdBuffer::Bytes() const {
  std::vector<uint8_t> bytes(count_);
  for (size_t i = 0; i < count_; ++i) bytes[i] = PeekByte(i);
  return bytes;
}

// Compares the stored bytes only; capacity and read position do not matter.
bool SdBuffer::operator==(const SdBuffer& other) const {
  if (count_ != other.count_) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (PeekByte(i) != other.PeekByte(i)) return false;
  }
  return true;
}

}  // namespace LibSd
