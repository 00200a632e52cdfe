/*
 * Checks a pool that hands out receive buffers as shared pointers and takes each back when its
 * last reference goes. FreeCount shows what has returned, and the address of a buffer's bytes
 * tells a reused one from a new one. The tests cover the limits on what is kept, the pool's
 * lifetime while buffers are out, and returns from several threads.
 */
#include "sink/raw_socket/connection/udp_connection/udp_server_impl/recv_buffer_pool.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qelto {
namespace kesp {
namespace {

constexpr int32_t kSize = 4096;

TEST(RecvBufferPoolTest, TakenBufferIsFullSizedAndEmpty) {
  auto pool = RecvBufferPool::Create(kSize, 4);
  std::shared_ptr<RawData> data = pool->Take();
  ASSERT_NE(data->data, nullptr);
  EXPECT_EQ(data->size, kSize);
  EXPECT_EQ(data->len, 0);
}

TEST(RecvBufferPoolTest, BufferComesBackWhenItsLastReferenceGoesAndIsTakenAgainEmpty) {
  auto pool = RecvBufferPool::Create(kSize, 4);
  std::shared_ptr<RawData> first = pool->Take();
  // Remembered only to recognise the same memory later.
  const char* bytes = first->data.get();
  // A non-zero length, so that the zero seen after the second Take proves a reset.
  first->SetLen(100);
  std::shared_ptr<RawData> copy = first;
  first.reset();
  EXPECT_EQ(pool->FreeCount(), 0u) << "a copy still holds it";
  copy.reset();
  EXPECT_EQ(pool->FreeCount(), 1u);

  std::shared_ptr<RawData> again = pool->Take();
  EXPECT_EQ(again->data.get(), bytes);
  EXPECT_EQ(again->len, 0) << "an empty datagram read into it must read as empty";
  EXPECT_EQ(pool->FreeCount(), 0u);
}

TEST(RecvBufferPoolTest, TakeUpToFillsWithPooledBuffersFirstThenNewOnes) {
  auto pool = RecvBufferPool::Create(kSize, 40);
  std::vector<std::shared_ptr<RawData>> first;
  pool->TakeUpTo(20, &first);
  ASSERT_EQ(first.size(), 20u);
  std::vector<const char*> returned;
  for (const auto& data : first) returned.push_back(data->data.get());
  first.clear();
  ASSERT_EQ(pool->FreeCount(), 20u);

  // Two already held, the rest up to 30 from the pool's 20 and 8 new ones.
  std::vector<std::shared_ptr<RawData>> out{pool->Take(), pool->Take()};
  pool->TakeUpTo(30, &out);
  ASSERT_EQ(out.size(), 30u);
  EXPECT_EQ(pool->FreeCount(), 0u);
  size_t reused = 0;
  for (const auto& data : out) {
    EXPECT_EQ(data->len, 0);
    EXPECT_EQ(data->size, kSize);
    if (std::find(returned.begin(), returned.end(), data->data.get()) != returned.end()) ++reused;
  }
  // The two buffers taken singly came from the pool as well, which left 18 for TakeUpTo: 2 + 18 =
  // 20 are reused, and the other 10 of the 30 are new.
  EXPECT_EQ(reused, 20u);
  pool->TakeUpTo(10, &out);  // holds more already: nothing taken
  EXPECT_EQ(out.size(), 30u);
}

TEST(RecvBufferPoolTest, KeepsAtMostItsCapacity) {
  auto pool = RecvBufferPool::Create(kSize, 2);
  std::vector<std::shared_ptr<RawData>> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool->Take());
  // Five buffers return to a pool with room for two, so three are freed.
  taken.clear();
  EXPECT_EQ(pool->FreeCount(), 2u);
}

TEST(RecvBufferPoolTest, BufferThatGaveBackPartOfItsCapacityIsNotReused) {
  auto pool = RecvBufferPool::Create(kSize, 4);
  std::shared_ptr<RawData> data = pool->Take();
  // What a holder that trims a stored datagram leaves behind.
  data->size = kSize / 2;
  // Returned with a size of 2048 instead of 4096, the buffer is dropped, since a later Take
  // promises the full size.
  data.reset();
  EXPECT_EQ(pool->FreeCount(), 0u);
}

TEST(RecvBufferPoolTest, DatagramMayOutliveEveryOtherReferenceToThePool) {
  auto pool = RecvBufferPool::Create(kSize, 4);
  std::shared_ptr<RawData> data = pool->Take();
  pool.reset();
  // The bytes must still be writable although the test has let go of the pool.
  data->data[0] = 'x';
  data.reset();  // returns to a pool that only the datagram kept alive
  SUCCEED();
}

TEST(RecvBufferPoolTest, BuffersReturnFromOtherThreadsWhileOneThreadTakes) {
  auto pool = RecvBufferPool::Create(kSize, 8);
  // Each of the four batches holds 2000 / 4 = 500 buffers, far more than the 8 the pool keeps.
  constexpr int kRounds = 2000;
  std::vector<std::thread> holders;
  for (int t = 0; t < 4; ++t) {
    std::vector<std::shared_ptr<RawData>> batch;
    for (int i = 0; i < kRounds / 4; ++i) {
      batch.push_back(pool->Take());
      batch.back()->data[0] = static_cast<char>(i);
    }
    // The lambda holds a copy of the batch, so a buffer returns when both this copy and the loop's
    // own batch are gone, on whichever thread lets go last. mutable is needed for clear to
    // compile.
    holders.emplace_back([batch]() mutable { batch.clear(); });
  }
  for (std::thread& holder : holders) holder.join();
  EXPECT_EQ(pool->FreeCount(), 8u);
}

TEST(RecvBufferPoolTest, ReleaseSpareKeepsTheFirstBuffersAndStillTakesBackTheOnesInUse) {
  auto pool = RecvBufferPool::Create(kSize, 16);
  std::vector<std::shared_ptr<RawData>> taken;
  pool->TakeUpTo(12, &taken);
  // A second reference to one of the 12 buffers, so that clearing the vector returns only 11.
  std::shared_ptr<RawData> in_use = taken.back();
  taken.clear();
  ASSERT_EQ(pool->FreeCount(), 11u);

  // Of 11 free buffers 4 are kept, so 11 - 4 = 7 are released.
  EXPECT_EQ(pool->ReleaseSpare(4), 7u);
  EXPECT_EQ(pool->FreeCount(), 4u);
  EXPECT_EQ(pool->ReleaseSpare(4), 0u) << "nothing beyond what it keeps";
  // A datagram still held comes back as usual afterwards.
  in_use.reset();
  EXPECT_EQ(pool->FreeCount(), 5u);
  EXPECT_EQ(pool->ReleaseSpare(0), 5u);
  EXPECT_EQ(pool->FreeCount(), 0u);
}

}  // namespace
}  // namespace kesp
}  // namespace qelto
