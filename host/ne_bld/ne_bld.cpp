// placeholder: replaced by the recording builder
#include "zel/host_api.h"
extern "C" {
GroupHandle ne_builder_add_group(BuilderHandle) { return nullptr; }
void ne_eqn_group_set_zc_ranges(GroupHandle, const SourceRange*, uint64_t, const DiagInfo*, uint64_t) {}
void ne_eqn_group_set_zc_types(GroupHandle, const DiagInfo*, uint64_t) {}
void ne_eqn_group_set_assert_info(GroupHandle, const SourceRange*, uint64_t, const AssertInfo*, uint64_t) {}
EquationHandle ne_eqn_group_add_equation(GroupHandle) { return nullptr; }
void ne_eqn_add_range(EquationHandle, const SourceRange*, int32_t) {}
void ne_eqn_set_switched_linear(EquationHandle, int32_t) {}
void ne_eqn_set_param_method(EquationHandle, int32_t, ParamMethodFn) {}
void ne_eqn_set_method(EquationHandle, int32_t, MethodFn) {}
void ne_eqn_group_set_method_size(GroupHandle, int32_t, int32_t) {}
void ne_eqn_group_set_method(GroupHandle, int32_t, MethodFn) {}
void ne_eqn_group_set_setup_cleanup_fcn(GroupHandle, SetupFn, CleanupFn) {}
const double* ne_eqn_get_parameter(ParamSource, const char*) { return nullptr; }
}
