# A deliverable's identifier: a UUID v5 of its name in one fixed namespace, so
# that a deliverable keeps its file name across builds and platforms, whether
# built in this tree (ZelComponents.cmake) or with the installed SDK
# (ZelComponent.cmake, which has this file beside it).
include_guard(GLOBAL)

set(ZEL_UUID_NAMESPACE "6f1c2a8e-3b7d-5e42-9a0c-d4e8b61f2c37")

# zel_deliverable_id(<deliverable> <uuid-var> <file-base-var>): the UUID in
# lower case with underscores for dashes, and the plug-in's file name without
# its suffix, tp<uuid>.
function(zel_deliverable_id deliverable uuid_var file_base_var)
  string(UUID uuid NAMESPACE ${ZEL_UUID_NAMESPACE} NAME ${deliverable} TYPE SHA1)
  string(TOLOWER ${uuid} uuid)
  string(REPLACE "-" "_" uuid ${uuid})
  set(${uuid_var} ${uuid} PARENT_SCOPE)
  set(${file_base_var} "tp${uuid}" PARENT_SCOPE)
endfunction()
