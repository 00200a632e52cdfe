// Receive buffers that come back to their server once the last holder of a
// datagram lets it go, so that the watcher's thread reads into buffers it
// has used before instead of allocating one per datagram (and having it
// freed on another thread).
//
//   auto pool = RecvBufferPool::Create(40960, 64);
//   std::shared_ptr<RawData> data = pool->Take();   // size 40960, len 0
//   ...                                             // hand it on as usual
//   // the last reset() of a copy returns the buffer to the pool
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_RECV_BUFFER_POOL_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_RECV_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/raw_data.h"

namespace qelto {
namespace kesp {

// Every operation may run on any thread.  A datagram handed out by Take
// keeps the pool alive, so datagrams may outlive the server that read them
// (the receive cache holds those of incomplete payloads).
class RecvBufferPool : public std::enable_shared_from_this<RecvBufferPool> {
 public:
  // A pool of buffers of `buffer_size` bytes that keeps at most `capacity`
  // of them while they are not in use.
  static std::shared_ptr<RecvBufferPool> Create(int32_t buffer_size, size_t capacity);

  RecvBufferPool(const RecvBufferPool&) = delete;
  RecvBufferPool& operator=(const RecvBufferPool&) = delete;

  // A RawData of `buffer_size` bytes with len 0, made anew when the pool
  // holds none.  When its last reference goes, it returns to the pool, unless
  // the pool is full or the buffer no longer has its full size (a holder
  // gave part of it back); it is then released.
  std::shared_ptr<RawData> Take();

  // Take() until `out` holds `count` datagrams, under one lock hold.
  void TakeUpTo(size_t count, std::vector<std::shared_ptr<RawData>>* out);

  // Buffers waiting to be taken again.
  size_t FreeCount();

  // Releases the buffers waiting beyond the first `keep`; returns how many
  // it released.  For an owner whose traffic has calmed down after a burst.
  size_t ReleaseSpare(size_t keep);

 private:
  // Returns a buffer whose last reference went.
  struct Return {
    std::shared_ptr<RecvBufferPool> pool;
    void operator()(RawData* data) const;
  };

  RecvBufferPool(int32_t buffer_size, size_t capacity);
  // A pooled buffer, or a new one when `pooled` is null, made ready and
  // wrapped so that it comes back.
  std::shared_ptr<RawData> Hand(std::unique_ptr<RawData> pooled);
  void Give(RawData* data);

  const int32_t buffer_size_;
  const size_t capacity_;
  std::mutex mutex_;
  // mutex_ guards the following.
  std::vector<std::unique_ptr<RawData>> free_;
};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_UDP_CONNECTION_UDP_SERVER_IMPL_RECV_BUFFER_POOL_H_
