// placeholder: replaced by the accounting allocator
#include <cstdlib>
#include "zel/host_api.h"
extern "C" {
void* vql_calloc(size_t n, size_t s) { return std::calloc(n, s); }
void vql_free(void* p) { std::free(p); }
}
