// The simulator links the -O2 SUNDIALS of scripts/build-solver.sh, statically,
// not Debian's -O0 shared libraries.
#include <dlfcn.h>
#include <link.h>

#include <ida/ida.h>
#include <nvector/nvector_serial.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
std::vector<std::string> loaded_objects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &names);
    return names;
}
}  // namespace

TEST(Solver, NoSharedSundialsIsLoaded) {
    for (const auto& name : loaded_objects()) EXPECT_EQ(name.find("libsundials"), std::string::npos) << name;
}

TEST(Solver, IdaIsPartOfTheExecutable) {
    Dl_info self{}, ida{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&loaded_objects), &self), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&IDASolve), &ida), 0);
    EXPECT_STREQ(ida.dli_fname, self.dli_fname);
}

// gcc at -O0 opens every function with the frame set-up `push %rbp; mov %rsp,%rbp`
// (55 48 89 e5); at -O2 a leaf like N_VScale_Serial has none.
TEST(Solver, VectorKernelsAreOptimised) {
#if defined(__x86_64__)
    auto code = reinterpret_cast<const unsigned char*>(&N_VScale_Serial);
    if (std::memcmp(code, "\xf3\x0f\x1e\xfa", 4) == 0) code += 4;  // endbr64
    EXPECT_NE(std::memcmp(code, "\x55\x48\x89\xe5", 4), 0) << "N_VScale_Serial was compiled without optimisation";
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}
