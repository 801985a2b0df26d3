// The owning types of the GLib resources: each drops exactly what it owns, once.
#include "shell/gobject.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace korvane::shell {
namespace {

// Both types below count here, so one number covers plain and floating objects; the fixture's
// SetUp sets it back to 0.
int finalized = 0;

// An object that counts its finalizations, plain and floating.
struct Counted {
  GObject parent;
};
struct CountedClass {
  GObjectClass parent;
};
struct Floating {
  GInitiallyUnowned parent;
};
struct FloatingClass {
  GInitiallyUnownedClass parent;
};

// The macro defines counted_get_type and counted_parent_class and expects functions called
// counted_init and counted_class_init, so the names below must match its second argument.
G_DEFINE_TYPE(Counted, counted, G_TYPE_OBJECT)
G_DEFINE_TYPE(Floating, floating, G_TYPE_INITIALLY_UNOWNED)

void count_finalize(GObject* object, GObjectClass* parent) {
  ++finalized;
  // Chaining up lets GObject finish its own cleanup. The parent class is passed in, since looking
  // it up from the object's class would find this same finalizer and recurse.
  parent->finalize(object);
}
void counted_init(Counted*) {}
void counted_class_init(CountedClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
    count_finalize(o, G_OBJECT_CLASS(counted_parent_class));
  };
}
void floating_init(Floating*) {}
void floating_class_init(FloatingClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
    count_finalize(o, G_OBJECT_CLASS(floating_parent_class));
  };
}

Counted* new_counted() { return static_cast<Counted*>(g_object_new(counted_get_type(), nullptr)); }
Floating* new_floating() {
  return static_cast<Floating*>(g_object_new(floating_get_type(), nullptr));
}

guint refs(gpointer object) { return G_OBJECT(object)->ref_count; }

class GObjectOwnership : public ::testing::Test {
 protected:
  void SetUp() override { finalized = 0; }
};

TEST_F(GObjectOwnership, AdoptTakesOverTheNewReferenceAndSinksAFloatingOne) {
  {
    auto plain = adopt(new_counted());
    EXPECT_EQ(refs(plain.get()), 1u);
    // g_object_new returns this one with a count of 1 that nobody owns yet. Sinking clears the
    // floating flag and keeps the count at 1; a plain extra reference would make it 2.
    auto floating = adopt(new_floating());
    EXPECT_FALSE(g_object_is_floating(floating.get()));
    EXPECT_EQ(refs(floating.get()), 1u);
    EXPECT_EQ(finalized, 0);
  }
  EXPECT_EQ(finalized, 2);
}

TEST_F(GObjectOwnership, RetainAddsAReferenceThatItDropsAgain) {
  Counted* object = new_counted();
  {
    auto second = retain(object);
    EXPECT_EQ(refs(object), 2u);
    // The move hands the reference on: 1 for the raw pointer and 1 for the handle, before and
    // after.
    auto moved = std::move(second);
    EXPECT_EQ(refs(object), 2u);
  }
  EXPECT_EQ(refs(object), 1u);
  EXPECT_EQ(finalized, 0);
  g_object_unref(object);
  EXPECT_EQ(finalized, 1);
}

TEST(GBytesOwnership, FreesTheBufferWithTheLastReference) {
  static int freed = 0;
  // The static outlives the run, so a repeated test must start from 0 again.
  freed = 0;
  {
    GBytesPtr bytes(g_bytes_new_with_free_func(
        "abc", 3, [](gpointer) { ++freed; }, nullptr));
    GBytesPtr second(g_bytes_ref(bytes.get()));
    bytes.reset();
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
}

TEST(ErrorOutPointer, ReceivesTheErrorOfTheCallAndNothingElse) {
  GErrorPtr error;
  gchar* text = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/korvane", &text, nullptr, out_ptr(error)));
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));

  // A later call that succeeds leaves no stale error behind.
  GVariantPtr parsed(g_variant_parse(nullptr, "('x', 1)", nullptr, nullptr, out_ptr(error)));
  EXPECT_TRUE(parsed);
  // The failed read's error was still held when the parse began, and a successful GLib call writes
  // no error, so the clearing has to come from out_ptr.
  EXPECT_FALSE(error);
}

gboolean count_call(gpointer calls) {
  ++*static_cast<int*>(calls);
  // Keeps the source installed after a call, so its later absence is SourceId's doing.
  return G_SOURCE_CONTINUE;
}

TEST(SourceIdOwnership, RemovesItsSourceWhenItGoesAndMovesWithoutRemoving) {
  int calls = 0;
  guint raw = 0;
  {
    SourceId id(g_idle_add(count_call, &calls));
    raw = id.get();
    SourceId moved = std::move(id);
    EXPECT_FALSE(id);
    ASSERT_NE(g_main_context_find_source_by_id(nullptr, raw), nullptr);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, raw), nullptr);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(calls, 1);
}

TEST(SourceIdOwnership, ReleaseLeavesTheSourceInPlace) {
  int calls = 0;
  guint raw = 0;
  {
    SourceId id(g_idle_add(count_call, &calls));
    raw = id.release();
    EXPECT_FALSE(id);
  }
  EXPECT_NE(g_main_context_find_source_by_id(nullptr, raw), nullptr);
  // Nothing owns the source after release(), and its callback would write to this test's local
  // calls if it ran later.
  g_source_remove(raw);
}

}  // namespace
}  // namespace korvane::shell
