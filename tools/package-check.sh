#!/usr/bin/env bash
# Builds the Debian packages from a Release build with Debian's hardening
# flags and checks them: lintian, that they hold what the install rules
# put in each, the hardening of the
# programs and the library, the manual pages and completions against
# --help, the library's exported names against its symbols file, and the
# C example built against the libzelquip-dev tree with find_package and
# with pkg-config, run against the simulator on loopback.
# Then the Windows zip from the cross build (build-windows, when it is
# there): what it holds and that its programs import only system DLLs.
# Nothing is installed on the machine: packages are taken apart with
# dpkg-deb -x in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
simulator=
cleanup() {
    if [ -n "$simulator" ]; then
        kill "$simulator" 2> /dev/null || true
        wait "$simulator" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "package-check: $*" >&2
    failures=$((failures + 1))
}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The preset's tree, with Debian's own flags on top (its optimisation level,
# -O2 in CXXFLAGS, rather than CMake's -O3).
cmake --preset package \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" > /dev/null
cmake --build --preset package
rm -f build-package/*.deb
# Under the strictest umask: what the packages hold must not depend on it.
(cd build-package && umask 077 && cpack -G DEB > /dev/null)
# shellcheck source=/dev/null  # written by CMake: the version
. build-package/package-facts.sh
: "${version:?package-facts.sh names no version}"
arch=$(dpkg --print-architecture)
programs=build-package/zelquip_${version}_${arch}.deb
shared=build-package/libzelquip1_${version}_${arch}.deb
library=build-package/libzelquip-dev_${version}_${arch}.deb
python=build-package/python3-zelquip_${version}_all.deb
for deb in "$programs" "$shared" "$library" "$python"; do
    [ -f "$deb" ] || { fail "cpack made no $deb"; exit 1; }
done

echo "package-check: lintian" >&2
lintian --fail-on error,warning --tag-display-limit 0 "$programs" "$shared" "$library" "$python" ||
    fail "lintian found errors or warnings"

dpkg-deb -x "$programs" "$work/programs"
dpkg-deb -x "$shared" "$work/shared"
dpkg-deb -x "$library" "$work/library"
dpkg-deb -x "$python" "$work/python"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Each package holds exactly what the install rules put in its component.
files_in() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
for component_package in programs:programs library:shared development:library python:python; do
    component=${component_package%%:*}
    package=${component_package#*:}
    DESTDIR="$work/rules-$component" cmake --install build-package --component "$component" \
        > /dev/null
    if ! difference=$(diff <(files_in "$work/rules-$component") <(files_in "$work/$package")); then
        fail "the $package package and the install rules differ (< rules, > package):
$difference"
    fi
done
dpkg-deb -f "$programs" Depends | grep -q libc6 || fail "zelquip has no Depends from dpkg-shlibdeps"
dpkg-deb -f "$shared" Depends | grep -q libc6 || fail "libzelquip1 has no Depends from dpkg-shlibdeps"

# The library exports exactly the names of its symbols file, and nothing
# but zq_ names.
so=$work/shared/usr/lib/$multiarch/libzelquip.so.1
[ -e "$so" ] || fail "libzelquip1 holds no libzelquip.so.1"
dpkg-deb --ctrl-tarfile "$shared" | tar -x -O ./symbols > "$work/symbols" ||
    fail "libzelquip1 has no symbols file"
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sed 's/@.*//' | sort)
listed=$(sed -n 's/^ \([^@ ]*\)@.*/\1/p' "$work/symbols" | sort)
[ "$exported" = "$listed" ] || fail "the library's names and its symbols file differ:
$(diff <(echo "$exported") <(echo "$listed"))"
grep -v '^zq_' <<< "$exported" | grep -qvE '^ZELQUIP_[0-9.]+$' &&
    fail "the library exports more than zq_ names"

# Hardening: position-independent, read-only relocations bound at start,
# stack protector and fortified functions.
for binary in "$work/programs/usr/bin/zelquip" "$work/programs/usr/bin/zelquip-sim" \
    "$work/programs/usr/libexec/zelquip/zelquip-console" "$so"; do
    program=$(basename "$binary")
    # Whole outputs first: grep -q would stop reading them, and the pipe
    # would fail.
    header=$(readelf -W -h "$binary")
    segments=$(readelf -W -l "$binary")
    dynamic=$(readelf -W -d "$binary")
    symbols=$(readelf -W --dyn-syms "$binary")
    grep -q 'Type: *DYN' <<< "$header" || fail "$program is not PIE"
    grep -q GNU_RELRO <<< "$segments" || fail "$program has no RELRO"
    grep -qE 'BIND_NOW|FLAGS.*NOW' <<< "$dynamic" || fail "$program is not bound now"
    grep -q __stack_chk_fail <<< "$symbols" || fail "$program has no stack protector"
    grep -qE '__[a-z_]+_chk' <<< "$symbols" || fail "$program is not fortified"
done

# The manual pages and completions, as installed, against --help.
for program in zelquip zelquip-sim; do
    zcat "$work/programs/usr/share/man/man1/$program.1.gz" > "$work/$program.1"
    tools/check-docs.sh "$work/programs/usr/bin/$program" "$work/$program.1" \
        "$work/programs/usr/share/bash-completion/completions/$program" \
        "$work/programs/usr/share/zsh/vendor-completions/_zelquip" \
        "$work/programs/usr/share/fish/vendor_completions.d/$program.fish" ||
        fail "$program: manual page or completions miss an option"
done

# The C example, built against the library as cmake --install puts it in a
# temporary prefix, and as the packages hold it: with find_package and
# with pkg-config.
cmake --install build-package --prefix "$work/installed" --component library > /dev/null
cmake --install build-package --prefix "$work/installed" --component development > /dev/null
cp -a "$work/shared/." "$work/library/"
examples=()
for prefix in "$work/installed" "$work/library/usr"; do
    name=$(basename "$(dirname "$prefix")")-$(basename "$prefix")
    if cmake -S examples -B "$work/example-$name" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null &&
        cmake --build "$work/example-$name" > /dev/null; then
        examples+=("$prefix:$work/example-$name/identify_many")
    else
        fail "the example does not build with find_package from $prefix"
    fi
    # shellcheck disable=SC2046  # pkg-config's flags are words on purpose
    if cc -std=c99 -Wall -Werror -o "$work/identify_many-$name" examples/identify_many.c \
        $(PKG_CONFIG_PATH=$prefix/lib/$multiarch/pkgconfig pkg-config --cflags --libs zelquip) \
        -pthread; then
        examples+=("$prefix:$work/identify_many-$name")
    else
        fail "the example does not build with pkg-config from $prefix"
    fi
done

# Run each against the packaged simulator, with the library it was built
# against; a second address refuses.
answering=127.9.0.1
refusing=127.9.0.2
identity="ZELQUIP,PACKAGE-CHECK,$version,$arch"
"$work/programs/usr/bin/zelquip-sim" --identity "$identity" "$answering" 2> "$work/sim.log" &
simulator=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/sim.log" && break
    sleep 0.05
done
expected="$answering: $identity
$refusing: no connection"
[ ${#examples[@]} -eq 4 ] || fail "only ${#examples[@]} of 4 example builds"
for each in "${examples[@]}"; do
    prefix=${each%%:*}
    example=${each#*:}
    status=0
    output=$(LD_LIBRARY_PATH="$prefix/lib/$multiarch" "$example" "$answering" "$refusing") ||
        status=$?
    [ "$output" = "$expected" ] || fail "$example printed: $output"
    [ "$status" -eq 1 ] || fail "$example exited $status with an address refusing"
done

# The Python modules as python3-zelquip installs them, with Debian's python3
# and the packaged library: the module itself, and PyVISA (python3-pyvisa)
# over the packaged backend.
packaged_python() {
    PYTHONPATH="$work/python/usr/lib/python3/dist-packages" \
        LD_LIBRARY_PATH="$work/shared/usr/lib/$multiarch" PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -c "$1"
}
reply=$(packaged_python "import zelquip; print(zelquip.open('$answering').query('*IDN?'))") ||
    fail "the packaged Python module cannot talk to the simulator"
[ "$reply" = "$identity" ] || fail "the packaged Python module read: $reply"
reply=$(packaged_python "
import pyvisa, pyvisa_zelquip
assert pyvisa_zelquip.__file__.startswith('$work/python/'), pyvisa_zelquip.__file__
rm = pyvisa.ResourceManager('@zelquip')
print(rm.open_resource('TCPIP::$answering::1861::SOCKET', read_termination='\\n').query('*IDN?'))") ||
    fail "PyVISA cannot talk to the simulator over the packaged backend"
[ "$reply" = "$identity" ] || fail "PyVISA over the packaged backend read: $reply"

# The C# binding as libzelquip-dev holds it, built with mcs and run with
# mono against the packaged library (by the name its config file maps to).
csharp=$work/library/usr/share/doc/libzelquip-dev/examples/csharp
mkdir "$work/csharp"
if mcs -nologo -warnaserror -target:library -out:"$work/csharp/Zelquip.dll" "$csharp/Zelquip.cs" &&
    mcs -nologo -warnaserror -r:"$work/csharp/Zelquip.dll" -out:"$work/csharp/identify.exe" \
        "$csharp/Identify.cs"; then
    cp "$csharp/Zelquip.dll.config" "$work/csharp/"
    reply=$(LD_LIBRARY_PATH="$work/shared/usr/lib/$multiarch" mono "$work/csharp/identify.exe" \
        "$answering") || fail "the packaged C# binding cannot talk to the simulator"
    [ "$reply" = "$answering	$identity" ] || fail "the packaged C# binding read: $reply"
else
    fail "the packaged C# binding does not build with mcs"
fi

# The Windows zip.
if [ -f build-windows/CMakeCache.txt ]; then
    rm -f build-windows/zelquip-*-win64.zip
    cmake --build build-windows --target zelquip zelquip-sim zelquip_shared > /dev/null
    (cd build-windows && cpack -G ZIP > /dev/null)
    zip=build-windows/zelquip-$version-win64.zip
    mkdir "$work/zip"
    (cd "$work/zip" && cmake -E tar xf "$OLDPWD/$zip")
    top=$work/zip/zelquip-$version-win64
    cmake --install build-windows --prefix "$work/rules-windows" > /dev/null
    if ! difference=$(diff <(files_in "$work/rules-windows") <(files_in "$top")); then
        fail "$zip and the install rules differ (< rules, > zip):
$difference"
    fi
    for name in zelquip.dll zelquip.h libzelquip.dll.a; do
        [ -n "$(find "$top" -name "$name")" ] || fail "$zip holds no $name"
    done
    for program in "$top"/bin/*.exe "$top"/bin/*.dll; do
        imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/.*DLL Name: //p')
        for dll in $imports; do
            case ${dll,,} in
                kernel32.dll | user32.dll | ws2_32.dll | mswsock.dll | msvcrt.dll | advapi32.dll) ;;
                *) fail "$(basename "$program") imports $dll, which Windows does not have" ;;
            esac
        done
    done
fi

if [ "$failures" -gt 0 ]; then
    echo "package-check: $failures failures" >&2
    exit 1
fi
echo "package-check: the packages are sound" >&2
