// The library loader: local binding keeps two copies of a library apart.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "loadlib.h"
#include "unit_test_support.h"
#include "vexaapi.h"

namespace {

// The media library's own dependencies (FFmpeg, OpenCV) keep static state
// that a leak checker reports once they are unmapped; the board never
// unloads them, so the tests pin one copy for the life of the process.
void pin_library_dependencies() {
  static void* pinned = dlopen(VEXADVR_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(pinned, nullptr);
}

TEST(LoadLib, MissingLibraryAndMissingSymbol) {
  pin_library_dependencies();
  LoadLib none("/nonexistent/libnothing.so");
  EXPECT_EQ(none.IsLoaded(), 0);
  EXPECT_EQ(none.GetApiPtr("m_vexaapi"), nullptr);

  LoadLib lib(VEXADVR_PATH);
  ASSERT_EQ(lib.IsLoaded(), 1);
  EXPECT_NE(lib.GetApiPtr("m_vexaapi"), nullptr);
  EXPECT_EQ(lib.GetApiPtr("no_such_symbol"), nullptr);
  EXPECT_EQ(lib.GetApiPtr("streamdb_new"), nullptr) << "internal names stay hidden";
}

TEST(LoadLib, TwoCopiesLoadedLocallyKeepTheirOwnState) {
  pin_library_dependencies();
  unit_test::TempRoot root;
  std::string copy = root.at("/libvexadvr_copy.so");
  std::filesystem::copy_file(VEXADVR_PATH, copy);
  LoadLib a(VEXADVR_PATH);
  LoadLib b(copy.c_str());
  ASSERT_TRUE(a.IsLoaded() && b.IsLoaded());
  auto* api_a = static_cast<const vexaapi_t*>(a.GetApiPtr("m_vexaapi"));
  auto* api_b = static_cast<const vexaapi_t*>(b.GetApiPtr("m_vexaapi"));
  ASSERT_TRUE(api_a && api_b);
  ASSERT_NE(api_a, api_b);
  api_a->Term();
  api_b->Term();
  stream_open_params_t p{5, 0};
  int id = 0;
  ASSERT_EQ(api_a->StreamOpen(&p, &id), 0);
  EXPECT_EQ(api_a->GetStreamCount(), 1);
  EXPECT_EQ(api_b->GetStreamCount(), 0) << "the second copy must not bind to the first copy's database";
  api_a->Term();
}

}  // namespace
