/*
 * Tests a channel made by make_channel, which returns a sender and a receiver; senders can be
 * copied and reset, and the receiver's recv, try_recv and recv_timeout report through RecvStatus
 * why nothing arrived. The tests check that each producer's values keep their order across
 * threads, that values already queued outlive the senders, and that dropping the last sender wakes
 * a blocked recv.
 */
#include "channel/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vx::channel {
namespace {
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManyThreads) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  // Without this reset, main's own sender would keep the channel connected, and the recv loop
  // below would never end.
  tx.reset();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    // Only per-producer order is checked: values from different threads may interleave, but each
    // producer's i must rise.
    EXPECT_GT(*v % 1000, last[static_cast<std::size_t>(p)]);
    last[static_cast<std::size_t>(p)] = *v % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

TEST(Channel, ReportsTheOtherSideGone) {
  auto [tx, rx] = make_channel<int>();
  RecvStatus status{};
  EXPECT_FALSE(rx.try_recv(&status));
  EXPECT_EQ(status, RecvStatus::Empty);
  EXPECT_FALSE(rx.recv_timeout(10ms, &status));
  EXPECT_EQ(status, RecvStatus::Timeout);

  tx.send(7);
  Sender<int> copy = tx;
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(10ms, &status), 7);  // queued values outlive the senders
  copy.reset();
  EXPECT_FALSE(rx.recv());
  EXPECT_FALSE(rx.try_recv(&status));
  EXPECT_EQ(status, RecvStatus::Disconnected);

  auto [tx2, rx2] = make_channel<int>();
  rx2.reset();
  EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, RecvWakesWhenLastSenderDrops) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_FALSE(rx.recv());
  t.join();
}

}  // namespace
}  // namespace vx::channel
