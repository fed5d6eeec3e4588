#!/usr/bin/env bash
# Installs the built package into a scratch prefix and builds the host example of this folder
# against it twice: with find_package(QuaroChat) (CMake) and with the README's pkg-config line.
# Then it starts the installed loopback chat service (no users: the hosts register themselves)
# and runs three hosts, each a process of its own with another callback mode (the library's
# thread, a drained main queue, an executor of the host's), in a ring: each sends the next
# thirty texts and a video, and checks the previous one's arrive in order, with a reaction
# change under the right conversation and the video's thumbnail.
# A shared package's library must export namespace quarochat alone. ctest runs it as
# installed_package:
#   check_installed_package.sh BUILD_DIR SOURCE_DIR SCRATCH [SANITIZERS]
# A host compile sees the package's include folder alone (no dependency's headers), both ways;
# a package built with sanitizers (SANITIZERS, as given to -fsanitize=) carries the flag to the
# host, which is built here without naming it.
set -euo pipefail
build_dir=$1 source_dir=$2 scratch=$3 sanitizers=${4:-}
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --build "$build_dir" --parallel "${BUILD_JOBS:-$(nproc)}" --target quarochat_package make_test_video >/dev/null
prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# The host built with CMake's package.
cmake -S "$source_dir/examples/installed" -B "$scratch/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$scratch/host" --parallel "${BUILD_JOBS:-$(nproc)}" >/dev/null
include_dir=$(cd "$prefix/include" && pwd)
# Every include folder and sanitizer flag of a host compile, one per line.
compile_flags() {
  tr ' ' '\n' | sed -n -e 's/^-I//p' -e 's/^-isystem//p' -e '/^-fsanitize=/p' |
    while read -r flag; do [[ -d $flag ]] && (cd "$flag" && pwd) || echo "$flag"; done | sort -u
}
expected_flags=$(printf '%s\n' "$include_dir" ${sanitizers:+"-fsanitize=$sanitizers"} | sort -u)
cmake_flags=$(jq -r '.[0].command' "$scratch/host/compile_commands.json" | sed 's/-isystem /-isystem/g' | compile_flags)
if [[ $cmake_flags != "$expected_flags" ]]; then
  printf 'the CMake package puts more than its include folder on a host compile:\n%s\n' "$cmake_flags" >&2
  exit 1
fi
# The host built with pkg-config, as the README shows it.
pc_file=$(find "$prefix" -name quarochat.pc | head -n1)
lib_dir=$(cd "$(dirname "$pc_file")/.." && pwd)
export PKG_CONFIG_PATH=$(dirname "$pc_file")
pc_flags=$(pkg-config --cflags quarochat | compile_flags)
if [[ $pc_flags != "$expected_flags" ]]; then
  printf 'quarochat.pc puts more than its include folder on a host compile:\n%s\n' "$pc_flags" >&2
  exit 1
fi
mkdir -p "$scratch/host-pc"
# shellcheck disable=SC2046  # pkg-config's output is words on purpose
c++ -o "$scratch/host-pc/quarochat_host" "$source_dir/examples/installed/main.cpp" \
  $(pkg-config --cflags --libs quarochat)
if [[ -e $lib_dir/libquarochat.so ]]; then
  "$source_dir/tests/support/check_shared_exports.sh" "$lib_dir/libquarochat.so"
  export LD_LIBRARY_PATH=$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

# The installed service explains itself and runs.
tool=$prefix/bin/loopback_chat_service
"$tool" --help | grep -q 'setChatPort(CHAT_PORT)'
service_out=$scratch/service.out
"$tool" >"$service_out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1200); do  # up to a minute: a sanitizer build under load starts slowly
  grep -q '^ready$' "$service_out" && break
  sleep 0.05
done
chat_port=$(sed -n 's/^chat 127.0.0.1 \([0-9]*\)$/\1/p' "$service_out")
rest_url=$(sed -n 's/^rest \(.*\)$/\1/p' "$service_out")
[[ -n $chat_port && -n $rest_url ]] || { echo "the loopback service did not start" >&2; exit 1; }
# Three hosts in a ring, two of the CMake build and one of the pkg-config build.
video=$scratch/clip.mp4
"$build_dir/tests/make_test_video" "$video"
"$scratch/host/quarochat_host" "$chat_port" "$rest_url" alice alice-password bob carol library "$scratch/alice" "$video" &
alice=$!
"$scratch/host-pc/quarochat_host" "$chat_port" "$rest_url" bob bob-password carol alice drain "$scratch/bob" "$video" &
bob=$!
"$scratch/host/quarochat_host" "$chat_port" "$rest_url" carol carol-password alice bob executor "$scratch/carol" "$video"
wait "$alice"
wait "$bob"
