// Linked into the tests of numkern::batch's AVX2 copy: on a processor
// without AVX2 every test is skipped instead of stopping at an illegal
// instruction.
#include <gtest/gtest.h>

namespace {

class NeedsAvx2 : public ::testing::Environment {
public:
    void SetUp() override {
        if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2";
    }
};

[[maybe_unused]] const ::testing::Environment *const kNeedsAvx2 =
    ::testing::AddGlobalTestEnvironment(new NeedsAvx2);

}  // namespace
