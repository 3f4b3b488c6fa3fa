/*
 * The C contract between a component plug-in and the host that loads it.
 *
 * Two host libraries stand under every plug-in and are imported by name:
 *   ne_bld                              - the equation builder and parameter lookup;
 *   orvane_common_foundation_core_util  - the allocator of the parameter block.
 * A plug-in exports exactly one symbol, zelFunction. This header is shared by
 * the plug-ins and by the stand-in host, so both sides agree on every record
 * layout; the static_asserts below pin the layouts down.
 *
 * Ownership: every table and string a plug-in passes in is static data of the
 * plug-in and stays valid while it is loaded; the host may keep the pointers.
 * The parameter block is the only memory that outlives a call.
 */
#ifndef ZEL_HOST_API_H
#define ZEL_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZEL_DLL_EXPORT __declspec(dllexport)
#define ZEL_DLL_IMPORT __declspec(dllimport)
#else
#define ZEL_DLL_EXPORT __attribute__((visibility("default")))
#define ZEL_DLL_IMPORT
#endif

/* Set when compiling the stand-in ne_bld / allocator libraries themselves. */
#if defined(ZEL_BUILDING_NE_BLD)
#define ZEL_NE_BLD_API ZEL_DLL_EXPORT
#else
#define ZEL_NE_BLD_API ZEL_DLL_IMPORT
#endif
#if defined(ZEL_BUILDING_CORE_UTIL)
#define ZEL_CORE_UTIL_API ZEL_DLL_EXPORT
#else
#define ZEL_CORE_UTIL_API ZEL_DLL_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque host handles: the plug-in only passes them back. */
typedef struct NeBuilder* BuilderHandle;
typedef struct NeGroup* GroupHandle;
typedef struct NeEquation* EquationHandle;
typedef const struct NeParamSource* ParamSource;

/* A source location. file is the qualified component name ("Brivane.Damping"),
 * or "" with all other fields 0 for a range without a source location. */
typedef struct SourceRange {
    const char* file;
    int64_t begin_line;
    int64_t begin_col;
    int64_t end_line;
    int64_t end_col;
    int64_t reserved; /* always 0 */
} SourceRange;

/* One zero-crossing signal: its ranges are range_count consecutive entries of
 * the zero-crossing range table starting at first_range. s0, s1, s2 point to
 * "" (never null). kind: 0 signal >= 0, 1 signal > 0, 2 max of both. */
typedef struct DiagInfo {
    const char* s0;
    int64_t range_count;
    int64_t first_range;
    const char* s1;
    const char* s2;
    int64_t kind;
} DiagInfo;

/* One run-time check. diag.range_count is 1, diag.first_range the
 * assertion's own index, diag.kind 0 (error) or 1 (warning). */
typedef struct AssertInfo {
    DiagInfo diag;
    const char* message;
    const char* identifier;
} AssertInfo;

/* Passed to every evaluation method. A plug-in reads x, modes and params only;
 * modes is null for a group without modes, params null for one without
 * parameters, and then the plug-in never dereferences them. */
typedef struct EvalInputs {
    const double* x;       /* x[0] .. x[N-1] */
    const int32_t* modes;  /* the values GRP_MODES produced */
    const void* host3;     /* host field, never read by a plug-in */
    const void* host4;     /* host field, never read by a plug-in */
    const double* params;  /* the parameter block */
} EvalInputs;

/* Writes exactly the output of its slot into out and nothing else. */
typedef void (*MethodFn)(const EvalInputs* in, void* out);
/* Writes the N coefficients of a linear equation from the parameter block. */
typedef void (*ParamMethodFn)(const double* params, double* out);
/* Allocates and fills the parameter block; may return null if allocation fails. */
typedef double* (*SetupFn)(ParamSource src);
/* Releases a block returned by the SetupFn. */
typedef void (*CleanupFn)(double* block);
/* Declares the plug-in's one equation group on the builder. */
typedef GroupHandle (*RegisterGroupFn)(BuilderHandle b);

/* Filled by zelFunction: host1 and host2 belong to the host and stay untouched. */
typedef struct EntryRecord {
    void* host1;
    void* host2;
    RegisterGroupFn register_group;
} EntryRecord;

/* ---- ne_bld: the equation builder ------------------------------------- */
ZEL_NE_BLD_API GroupHandle ne_builder_add_group(BuilderHandle b);
ZEL_NE_BLD_API void ne_eqn_group_set_zc_ranges(GroupHandle g, const SourceRange* ranges, uint64_t n_ranges,
                                               const DiagInfo* infos, uint64_t n_infos);
ZEL_NE_BLD_API void ne_eqn_group_set_zc_types(GroupHandle g, const DiagInfo* infos, uint64_t n_infos);
ZEL_NE_BLD_API void ne_eqn_group_set_assert_info(GroupHandle g, const SourceRange* ranges, uint64_t n_ranges,
                                                 const AssertInfo* infos, uint64_t n_infos);
ZEL_NE_BLD_API EquationHandle ne_eqn_group_add_equation(GroupHandle g);
ZEL_NE_BLD_API void ne_eqn_add_range(EquationHandle e, const SourceRange* table, int32_t index);
ZEL_NE_BLD_API void ne_eqn_set_switched_linear(EquationHandle e, int32_t linear);
ZEL_NE_BLD_API void ne_eqn_set_param_method(EquationHandle e, int32_t slot, ParamMethodFn fn);
ZEL_NE_BLD_API void ne_eqn_set_method(EquationHandle e, int32_t slot, MethodFn fn);
ZEL_NE_BLD_API void ne_eqn_group_set_method_size(GroupHandle g, int32_t slot, int32_t size);
ZEL_NE_BLD_API void ne_eqn_group_set_method(GroupHandle g, int32_t slot, MethodFn fn);
ZEL_NE_BLD_API void ne_eqn_group_set_setup_cleanup_fcn(GroupHandle g, SetupFn setup, CleanupFn cleanup);
/* Null when the host has no value for name; else the values (k for a vector). */
ZEL_NE_BLD_API const double* ne_eqn_get_parameter(ParamSource src, const char* name);

/* ---- orvane_common_foundation_core_util: the allocator ----------------- */
ZEL_CORE_UTIL_API void* vql_calloc(size_t count, size_t size);
ZEL_CORE_UTIL_API void vql_free(void* block);

/* The one export of every plug-in. */
typedef void (*ZelFunctionFn)(EntryRecord* record);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define ZEL_STATIC_ASSERT static_assert
#else
#define ZEL_STATIC_ASSERT _Static_assert
#endif
ZEL_STATIC_ASSERT(sizeof(void*) == 8, "the host interface is 64-bit only");
ZEL_STATIC_ASSERT(sizeof(SourceRange) == 48, "SourceRange is 48 bytes");
ZEL_STATIC_ASSERT(offsetof(SourceRange, begin_line) == 8, "SourceRange layout");
ZEL_STATIC_ASSERT(offsetof(SourceRange, begin_col) == 16, "SourceRange layout");
ZEL_STATIC_ASSERT(offsetof(SourceRange, end_line) == 24, "SourceRange layout");
ZEL_STATIC_ASSERT(offsetof(SourceRange, end_col) == 32, "SourceRange layout");
ZEL_STATIC_ASSERT(offsetof(SourceRange, reserved) == 40, "SourceRange layout");
ZEL_STATIC_ASSERT(sizeof(DiagInfo) == 48, "DiagInfo is 48 bytes");
ZEL_STATIC_ASSERT(offsetof(DiagInfo, range_count) == 8, "DiagInfo layout");
ZEL_STATIC_ASSERT(offsetof(DiagInfo, first_range) == 16, "DiagInfo layout");
ZEL_STATIC_ASSERT(offsetof(DiagInfo, s1) == 24, "DiagInfo layout");
ZEL_STATIC_ASSERT(offsetof(DiagInfo, s2) == 32, "DiagInfo layout");
ZEL_STATIC_ASSERT(offsetof(DiagInfo, kind) == 40, "DiagInfo layout");
ZEL_STATIC_ASSERT(sizeof(AssertInfo) == 64, "AssertInfo is 64 bytes");
ZEL_STATIC_ASSERT(offsetof(AssertInfo, message) == 48, "AssertInfo layout");
ZEL_STATIC_ASSERT(offsetof(AssertInfo, identifier) == 56, "AssertInfo layout");
ZEL_STATIC_ASSERT(sizeof(EvalInputs) == 40, "EvalInputs is five pointers");
ZEL_STATIC_ASSERT(offsetof(EvalInputs, modes) == 8, "EvalInputs layout");
ZEL_STATIC_ASSERT(offsetof(EvalInputs, params) == 32, "EvalInputs layout");
ZEL_STATIC_ASSERT(offsetof(EntryRecord, register_group) == 16, "register_group is the third field");

#endif /* ZEL_HOST_API_H */
