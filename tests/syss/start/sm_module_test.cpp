// The storage manager joined to the error module: its decode table and the
// reporter that raises every storage manager fault as an error.
#include "syss/start/sm_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "syss/error/error.h"
#include "syss/sm/sm.h"
#include "test_support.h"

namespace {

// An empty handler that only has to differ from the one SM_init_module installs, so that the last
// test can provoke a conflict.
void ignore(int, const void*, int) {}

// The second SM_init_module call must be harmless. Code 915 lies inside the registered range but
// has no text, so decoding gives null. 949 still maps to base 900, while 950 belongs to no range
// and gives 0.
TEST(SmModule, RegistersTheDecodeTableOnce) {
  vktest::RunResult r = vktest::run_in_child([] {
    SM_init_module();
    SM_init_module();
    for (int code : {901, 926, 910, 915, 903}) {
      const char* t = ERROR_decode(code);
      std::printf("%d:%s\n", code, t != nullptr ? t : "(null)");
    }
    std::printf("%d %d\n", ERROR_ask_base(949), ERROR_ask_base(950));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "901:Invalid address found in Storage Manager\n"
            "926:SM_free_in_area called with inconsistent arguments\n"
            "910:Operation attempted on persistant Storage Manager block\n"
            "915:(null)\n"
            "903:Out of memory in Storage Manager\n"
            "900 0\n");
}

// Each fault ends the run (status 1) with its raised message on standard error.
TEST(SmModule, FaultsAreRaised) {
  struct Case {
    const char* what;
    void (*body)();
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"double free",
       [] {
         void* p = SM_alloc(10);
         SM_free(p);
         SM_free(p);
       },
       904, "Attempt to free already free block at &0x"},
      {"foreign trailer",
       [] {
         // A request for 10 bytes is rounded up to 16, so the block's trailer starts 16 bytes past
         // p. Overwriting those 4 bytes with 777 leaves the data intact and spoils only the
         // trailer that SM_free checks.
         void* p = SM_alloc_persistent(10);
         const std::int32_t v = 777;
         std::memcpy(static_cast<char*>(p) + 16, &v, 4);
         SM_free(p);
       },
       906, "Invalid trailer (777) found in block &0x"},
  };
  for (const Case& c : cases) {
    // Each fault ends its process, so every case needs a child of its own.
    vktest::RunResult r = vktest::run_in_child([&] {
      SM_init_module();
      c.body();
    });
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("ERROR code " + std::to_string(c.code)), std::string::npos) << c.what << "\n"
                                                                                     << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
  }
}

TEST(SmModule, OutOfMemoryWritesBothStatisticsReportsFirst) {
  vktest::RunResult r = vktest::run_in_child([] {
    SM_init_module();
    SM_alloc_persistent(2000000000);
  });
  const auto basic = r.err.find("Basic Storage Manager statistics");
  // The lower-case "manager" matters: this text cannot match inside the "Basic Storage Manager
  // statistics" heading.
  const auto sm = r.err.find("Storage manager statistics");
  const auto raised = r.err.find("Run out of space");
  ASSERT_NE(basic, std::string::npos) << r.err;
  ASSERT_NE(sm, std::string::npos) << r.err;
  EXPECT_LT(basic, sm);
  // A missing message would make raised npos, the largest value, and this check would still pass.
  // The full-text search below is what proves the message was written.
  EXPECT_LT(sm, raised);
  EXPECT_NE(r.err.find("Run out of space whilst trying to allocate block of 2000000000 bytes"),
            std::string::npos);
  EXPECT_EQ(r.status, 1);
}

TEST(SmModule, ConflictingHandlersCollapse) {
  vktest::RunResult r = vktest::run_in_child([] {
    // The foreign handler must go in first, so that SM_init_module finds it already set.
    SM_init(ignore);
    SM_init_module();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Attempt to set up conflicting error handlers for the SM"), std::string::npos)
      << r.err;
}

}  // namespace
