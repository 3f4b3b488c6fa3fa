// The simulator links the -O2 SUNDIALS of scripts/build-solver.sh, statically,
// not Debian's -O0 shared libraries; so does the period integration (IDAS).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <ida/ida.h>
#include <nvector/nvector_serial.h>

#if defined(ZEL_HAVE_PERIOD)
#include "period.hpp"
#endif

#include <cstring>
#include <fstream>
#include <iterator>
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

// gcc at -O0 opens every function with the frame set-up `push %rbp; mov %rsp,%rbp`
// (55 48 89 e5); at -O2 a leaf like N_VScale_Serial has none.
bool has_frame_setup(const unsigned char* code) {
    if (std::memcmp(code, "\xf3\x0f\x1e\xfa", 4) == 0) code += 4;  // endbr64
    return std::memcmp(code, "\x55\x48\x89\xe5", 4) == 0;
}

#if defined(ZEL_HAVE_PERIOD)
// Where a function local to the loaded shared object that holds `anchor` (one
// of its hidden symbols, so not for dlsym) sits in memory: from the object's
// symbol table on disk; nullptr where it has none.
const unsigned char* local_function(const void* anchor, const char* name) {
    Dl_info object{};
    if (dladdr(anchor, &object) == 0) return nullptr;
    std::ifstream in(object.dli_fname, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    if (file.size() < sizeof(Elf64_Ehdr)) return nullptr;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr table, strings;
        std::memcpy(&table, file.data() + header.e_shoff + i * sizeof table, sizeof table);
        if (table.sh_type != SHT_SYMTAB) continue;
        std::memcpy(&strings, file.data() + header.e_shoff + table.sh_link * sizeof strings, sizeof strings);
        for (std::size_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + table.sh_offset + k * sizeof sym, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC &&
                std::strcmp(file.data() + strings.sh_offset + sym.st_name, name) == 0)
                return static_cast<const unsigned char*>(object.dli_fbase) + sym.st_value;
        }
    }
    return nullptr;
}
#endif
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

TEST(Solver, VectorKernelsAreOptimised) {
#if defined(__x86_64__)
    EXPECT_FALSE(has_frame_setup(reinterpret_cast<const unsigned char*>(&N_VScale_Serial)))
        << "N_VScale_Serial was compiled without optimisation";
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

// The shooting's IDAS and its vectors are private to libzelsim_period.so.
TEST(Solver, PeriodIntegrationIsOptimised) {
#if defined(ZEL_HAVE_PERIOD) && defined(__x86_64__)
    const auto anchor = reinterpret_cast<const void*>(&zelsim::integrate_period);
    for (const char* name : {"IDAGetNumSteps", "N_VScale_Serial"}) {
        const unsigned char* code = local_function(anchor, name);
        ASSERT_NE(code, nullptr) << name << " is not in the period library";
        EXPECT_FALSE(has_frame_setup(code)) << name << " was compiled without optimisation";
    }
#else
    GTEST_SKIP() << "the period integration is native x86-64 only";
#endif
}
