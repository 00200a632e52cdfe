#include "sink/raw_socket/connection/udp_connection/udp_server_impl/recv_buffer_pool.h"

#include <utility>

namespace qelto {
namespace kesp {

std::shared_ptr<RecvBufferPool> RecvBufferPool::Create(int32_t buffer_size, size_t capacity) {
  // The constructor is private; make_shared cannot reach it.
  return std::shared_ptr<RecvBufferPool>(new RecvBufferPool(buffer_size, capacity));
}

RecvBufferPool::RecvBufferPool(int32_t buffer_size, size_t capacity)
    : buffer_size_(buffer_size), capacity_(capacity) {
  free_.reserve(capacity);
}

std::shared_ptr<RawData> RecvBufferPool::Take() {
  std::unique_ptr<RawData> pooled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      pooled = std::move(free_.back());
      free_.pop_back();
    }
  }
  return Hand(std::move(pooled));
}

void RecvBufferPool::TakeUpTo(size_t count, std::vector<std::shared_ptr<RawData>>* out) {
  // Buffers leave the free list a chunk at a time under one lock hold; they
  // are wrapped (which allocates) after the unlock.
  constexpr size_t kChunk = 16;
  while (out->size() < count) {
    std::unique_ptr<RawData> pooled[kChunk];
    size_t taken = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (taken < kChunk && out->size() + taken < count && !free_.empty()) {
        pooled[taken++] = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (taken == 0) break;
    for (size_t i = 0; i < taken; ++i) out->push_back(Hand(std::move(pooled[i])));
  }
  while (out->size() < count) out->push_back(Hand(nullptr));
}

std::shared_ptr<RawData> RecvBufferPool::Hand(std::unique_ptr<RawData> pooled) {
  if (pooled == nullptr) {
    pooled = std::make_unique<RawData>(buffer_size_);
  } else {
    // An empty datagram must read as empty: SetLen does not take 0.
    pooled->len = 0;
  }
  return std::shared_ptr<RawData>(pooled.release(), Return{shared_from_this()});
}

size_t RecvBufferPool::FreeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size();
}

size_t RecvBufferPool::ReleaseSpare(size_t keep) {
  std::vector<std::unique_ptr<RawData>> spare;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (free_.size() > keep) {
      spare.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }
  // Freed after the unlock, as `spare` goes.
  return spare.size();
}

void RecvBufferPool::Return::operator()(RawData* data) const { pool->Give(data); }

void RecvBufferPool::Give(RawData* data) {
  std::unique_ptr<RawData> owned(data);
  if (owned->size != buffer_size_ || owned->data == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_.size() < capacity_) free_.push_back(std::move(owned));
  // A full pool releases the buffer (after the unlock, as `owned` goes).
}

}  // namespace kesp
}  // namespace qelto
