// The session's one instance, on the test's own session bus: each "process" is a connection of
// its own, and a later start runs on a thread of its own, as it would in another process while
// the owner's main loop turns.
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace korvane::shell {
namespace {

using Role = SingleInstance::Role;
using namespace std::chrono_literals;

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

Connection connect_to_session() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return Connection(connection);
}

// Turns the main context until `done` holds; false after `timeout`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_bus_ = connect_to_session();
    ASSERT_TRUE(owner_bus_) << "no session bus: run the tests under dbus-run-session";
  }

  // A start in "another process": its own connection and thread, while this one's main context
  // turns to answer it.
  std::unique_ptr<SingleInstance> start_elsewhere() {
    std::unique_ptr<SingleInstance> instance;
    std::atomic<bool> done = false;
    std::thread other([&] {
      Connection bus = connect_to_session();
      instance = SingleInstance::claim(id_, bus.get());
      done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    other.join();
    return instance;
  }

  const std::string id_ = "dev.korvane.test.instance" + std::to_string(getpid());
  Connection owner_bus_;
};

TEST_F(SingleInstanceTest, LaterStartsActivateTheOwnerAlsoBeforeItListens) {
  auto owner = SingleInstance::claim(id_, owner_bus_.get());
  ASSERT_EQ(owner->role(), Role::Primary);

  auto second = start_elsewhere();
  EXPECT_EQ(second->role(), Role::Forwarded);
  EXPECT_EQ(second->error(), "");

  // That activation came before the owner had a handler: it is delivered when one is set.
  int activations = 0;
  spin_until([] { return false; }, 100ms);
  owner->on_activate([&] { ++activations; });
  EXPECT_EQ(activations, 1);

  auto third = start_elsewhere();
  EXPECT_EQ(third->role(), Role::Forwarded);
  EXPECT_TRUE(spin_until([&] { return activations == 2; })) << activations;
  spin_until([] { return false; }, 100ms);
  EXPECT_EQ(activations, 2);
}

TEST_F(SingleInstanceTest, TheNameIsFreeOnceTheOwnerHasGone) {
  auto owner = SingleInstance::claim(id_, owner_bus_.get());
  ASSERT_EQ(owner->role(), Role::Primary);
  owner.reset();

  auto next = start_elsewhere();
  EXPECT_EQ(next->role(), Role::Primary);
}

TEST_F(SingleInstanceTest, WithoutABusEveryStartRunsAlone) {
  ASSERT_TRUE(g_dbus_connection_close_sync(owner_bus_.get(), nullptr, nullptr));
  auto instance = SingleInstance::claim(id_, owner_bus_.get());
  EXPECT_EQ(instance->role(), Role::Alone);
  instance->on_activate([] { ADD_FAILURE() << "activated without a bus"; });
}

}  // namespace
}  // namespace korvane::shell
