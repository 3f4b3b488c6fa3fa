#!/usr/bin/env bash
# Builds the simulator's solver, SUNDIALS (IDA with KLU), at -O2 from Debian's
# own source package of the installed libsundials-dev version (Debian's binary
# library is compiled at -O0). Static libraries only, and only what the
# simulator links: IDA (which carries nvecserial, sunmatrix dense and sparse,
# sunlinsol dense and the Newton solver), sunlinsol KLU and, natively, IDAS
# (the period integration with sensitivities of small-signal analysis) and
# CVODE (only bench/drive_ode.c: the flagship drives as an ODE).
#
#   native  IDA, IDAS and CVODE; KLU is the system's (libsuitesparse-dev)
#   mingw   IDA only, cross-built for 64-bit Windows; KLU with its four companions
#           (SuiteSparse_config, AMD, COLAMD, BTF) built from Debian's
#           suitesparse source of the installed libsuitesparse-dev version
#
# Usage: scripts/build-solver.sh [native|mingw]...   (default: native)
# Each target lands in $ZEL_SOLVER_DIR/<target>/{include,lib} (default
# build-solver/ in the source tree) with a stamp of the source versions, the
# compiler and the flags: a second run with the same key does nothing.
# Needs deb-src entries for apt-get source (scripts/setup.sh adds them).
# ZEL_SOLVER_JOBS: parallel compile jobs (default 4); ZEL_SOLVER_CC: the native
# C compiler (default cc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${ZEL_SOLVER_DIR:-$root/build-solver}")
jobs=${ZEL_SOLVER_JOBS:-4}
cflags="-O2 -DNDEBUG"
mingw=x86_64-w64-mingw32
[ $# -gt 0 ] || set -- native

# The source version of an installed (else candidate) binary package.
source_version() {
  local v
  v=$(dpkg-query -W -f='${db:Status-Status} ${source:Version}' "$1" 2>/dev/null | sed -n 's/^installed //p' || true)
  # A binNMU names its source version beside the source: "Source: name (version)".
  [ -n "$v" ] || v=$(apt-cache show --no-all-versions "$1" 2>/dev/null |
    awk '/^Source:/ && $3 { gsub(/[()]/, "", $3); s = $3 } /^Version:/ { b = $2 } END { print s ? s : b }')
  [ -n "$v" ] || { echo "build-solver.sh: no version of $1 known to apt" >&2; exit 1; }
  echo "$v"
}
# apt-get source into $dir/src, once per version; prints the .dsc path.
fetch() {  # source-package version
  local dsc="$dir/src/$1_${2#*:}.dsc"
  if [ ! -f "$dsc.fetched" ]; then
    mkdir -p "$dir/src"
    (cd "$dir/src" && flock /tmp/zel-apt.lock apt-get source -qq --download-only "$1=$2") >"$dir/src/$1.log" 2>&1 ||
      { cat "$dir/src/$1.log" >&2
        echo "build-solver.sh: apt-get source $1=$2 failed (deb-src entries: scripts/setup.sh)" >&2; exit 1; }
    touch "$dsc.fetched"
  fi
  echo "$dsc"
}
compiler_id() { "$1" --version | head -1; }

# The integrators a target links: small-signal analysis (IDAS) and the ODE benchmark (CVODE) are native only.
integrators() { if [ "$1" = native ]; then echo ida idas cvode; else echo ida; fi; }

build_sundials() {  # target prefix cc klu-include klu-lib-dir [cmake args...]
  local target=$1 prefix=$2 cc=$3 klu_inc=$4 klu_lib=$5; shift 5
  local version src dsc work=$dir/work/$target/sundials idas=OFF cvode=OFF
  local -a solvers
  read -ra solvers <<<"$(integrators "$target")"
  [[ " ${solvers[*]} " = *" idas "* ]] && idas=ON
  [[ " ${solvers[*]} " = *" cvode "* ]] && cvode=ON
  version=$(source_version libsundials-dev)
  src=$dir/src/sundials-$version
  if [ ! -f "$src/.zel-extracted" ]; then
    rm -rf "$src"
    dsc=$(fetch sundials "$version")
    # apt has checked the files against the archive's signed index; dpkg-source
    # only warns that it has no key for the maintainer's signature.
    dpkg-source -x "$dsc" "$src" >"$dir/src/sundials.log" 2>&1 || { cat "$dir/src/sundials.log" >&2; exit 1; }
    touch "$src/.zel-extracted"
  fi
  rm -rf "$work" && mkdir -p "$work"
  # Explicit KLU libraries: no search, so the cross build cannot pick the build machine's.
  cmake -S "$src" -B "$work" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$cflags" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_IDA=ON -DBUILD_IDAS=$idas -DBUILD_ARKODE=OFF \
    -DBUILD_CVODE=$cvode -DBUILD_CVODES=OFF -DBUILD_KINSOL=OFF -DBUILD_FORTRAN_MODULE_INTERFACE=OFF \
    -DEXAMPLES_ENABLE_C=OFF -DEXAMPLES_ENABLE_CXX=OFF -DEXAMPLES_INSTALL=OFF -DSUNDIALS_INDEX_SIZE=64 \
    -DENABLE_KLU=ON -DKLU_INCLUDE_DIR="$klu_inc" -DKLU_LIBRARY_DIR="$klu_lib" \
    -DKLU_LIBRARY="$klu_lib/libklu.a" -DAMD_LIBRARY="$klu_lib/libamd.a" \
    -DCOLAMD_LIBRARY="$klu_lib/libcolamd.a" -DBTF_LIBRARY="$klu_lib/libbtf.a" \
    -DSUITESPARSECONFIG_LIBRARY="$klu_lib/libsuitesparseconfig.a" "$@" >"$work.configure.log" 2>&1 ||
    { tail -30 "$work.configure.log" >&2; exit 1; }
  local libs=("${solvers[@]}" nvecserial sunmatrixdense sunmatrixsparse sunlinsoldense sunlinsolklu) targets=() l
  for l in "${libs[@]}"; do targets+=("sundials_${l}_static"); done
  cmake --build "$work" -j"$jobs" --target "${targets[@]}" >"$work.build.log" 2>&1 ||
    { tail -30 "$work.build.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  for l in "${libs[@]}"; do
    find "$work" -name "libsundials_$l.a" -exec cp {} "$prefix/lib/" \;
  done
  for d in sundials "${solvers[@]}" nvector sunmatrix sunlinsol sunnonlinsol sunmemory; do
    cp -r "$src/include/$d" "$prefix/include/"
  done
  cp "$work"/include/sundials/*.h "$prefix/include/sundials/"
}

# SuiteSparse_config, AMD, COLAMD, BTF and KLU, real, 32- and 64-bit indices,
# compiled file by file as the libraries' own makefiles do. Debian's patches of
# suitesparse touch only makefiles, so the orig tarball's sources are taken.
build_klu() {  # prefix cc ar
  local prefix=$1 cc=$2 ar=$3 version dsc orig src obj lib
  version=$(source_version libsuitesparse-dev)
  dsc=$(fetch suitesparse "$version")
  orig=$(dirname "$dsc")/$(sed -n 's/^ [0-9a-f]\{40\} [0-9]* \(.*\.orig\.tar\.[a-z]*\)$/\1/p' "$dsc" | head -1)
  src=$dir/src/suitesparse-${version#*:}
  if [ ! -f "$src/.zel-extracted" ]; then
    rm -rf "$src" && mkdir -p "$src"
    tar -xf "$orig" -C "$src" --strip-components=1 --wildcards '*/SuiteSparse_config/*' \
      '*/AMD/Source/*' '*/AMD/Include/*' '*/COLAMD/Source/*' '*/COLAMD/Include/*' \
      '*/BTF/Source/*' '*/BTF/Include/*' '*/KLU/Source/*' '*/KLU/Include/*'
    touch "$src/.zel-extracted"
  fi
  obj=$dir/work/mingw/suitesparse
  rm -rf "$obj" && mkdir -p "$obj" "$prefix/lib" "$prefix/include/suitesparse"
  local inc=(-I"$src/SuiteSparse_config" -I"$src/AMD/Include" -I"$src/COLAMD/Include" -I"$src/BTF/Include"
             -I"$src/KLU/Include")
  # lib variant(int|long) source...: one object per source and variant.
  local cmds=$obj/commands
  : >"$cmds"
  add() {
    local lib=$1 variant=$2 f base def=""; shift 2
    [ "$variant" = long ] && def=-DDLONG
    for f in "$@"; do
      base=$(basename "$f" .c)
      mkdir -p "$obj/$lib"
      # shellcheck disable=SC2086  # the flags are words
      printf '%q ' "$cc" $cflags -DNTIMER $def "${inc[@]}" -c "$src/$f" -o "$obj/$lib/${base}_$variant.o" >>"$cmds"
      echo >>"$cmds"
    done
  }
  add suitesparseconfig int SuiteSparse_config/SuiteSparse_config.c
  local amd=(AMD/Source/amd_{1,2,aat,control,defaults,dump,info,order,post_tree,postorder,preprocess,valid}.c)
  add amd int "${amd[@]}" AMD/Source/amd_global.c
  add amd long "${amd[@]}"
  add colamd int COLAMD/Source/colamd.c
  add colamd long COLAMD/Source/colamd.c
  local btf=(BTF/Source/btf_{maxtrans,order,strongcomp}.c)
  add btf int "${btf[@]}"
  add btf long "${btf[@]}"
  local klu=(KLU/Source/klu{,_kernel,_dump,_factor,_free_numeric,_solve,_scale,_refactor,_tsolve,_diagnostics}.c
             KLU/Source/klu_{sort,extract,analyze,analyze_given,defaults,free_symbolic,memory}.c)
  add klu int "${klu[@]}"
  add klu long "${klu[@]}"
  xargs -d '\n' -P "$jobs" -I{} sh -c '{}' <"$cmds" >"$obj.log" 2>&1 || { tail -30 "$obj.log" >&2; exit 1; }
  for lib in suitesparseconfig amd colamd btf klu; do
    rm -f "$prefix/lib/lib$lib.a"
    "$ar" rcs "$prefix/lib/lib$lib.a" "$obj/$lib"/*.o
  done
  cp "$src"/SuiteSparse_config/SuiteSparse_config.h "$src"/{AMD,COLAMD,BTF,KLU}/Include/*.h \
    "$prefix/include/suitesparse/"
}

for target in "$@"; do
  prefix=$dir/$target
  case $target in
    native)
      # Not $CC: the clang builds (fuzzing) configure with CC=clang and must not rebuild it.
      cc=${ZEL_SOLVER_CC:-cc}
      key="sundials $(source_version libsundials-dev) ($(integrators native)); $(compiler_id "$cc"); $cflags;"
      key+=" $(sha256sum "$0" | cut -c1-16)"
      ;;
    mingw)
      cc=$(command -v $mingw-gcc-posix || command -v $mingw-gcc) ||
        { echo "build-solver.sh: no $mingw-gcc" >&2; exit 1; }
      key="sundials $(source_version libsundials-dev) ($(integrators mingw));"
      key+=" suitesparse $(source_version libsuitesparse-dev);"
      key+=" $(compiler_id "$cc"); $cflags; $(sha256sum "$0" | cut -c1-16)"
      ;;
    *) echo "usage: build-solver.sh [native|mingw]..." >&2; exit 2 ;;
  esac
  mkdir -p "$dir"
  (
    flock 9
    if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$key" ]; then
      echo "solver ($target): up to date in $prefix"
      exit 0
    fi
    echo "solver ($target): building SUNDIALS ($(integrators "$target")) at $cflags into $prefix"
    start=$SECONDS
    # Built beside, then swapped in: a build that links the old one meanwhile is not disturbed.
    new=$prefix.new
    rm -rf "$new"
    if [ "$target" = native ]; then
      build_sundials native "$new" "$cc" /usr/include/suitesparse /usr/lib/x86_64-linux-gnu
    else
      build_klu "$new" "$cc" "$(command -v $mingw-gcc-ar-posix || command -v $mingw-ar)"
      build_sundials mingw "$new" "$cc" "$new/include/suitesparse" "$new/lib" \
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
        -DCMAKE_AR="$(command -v $mingw-ar)" -DCMAKE_RANLIB="$(command -v $mingw-ranlib)"
    fi
    printf '%s\n' "$key" >"$new/stamp"
    rm -rf "$prefix" && mv "$new" "$prefix"
    echo "solver ($target): built in $((SECONDS - start)) s"
  ) 9>"$dir/$target.lock"
done
