#!/usr/bin/env bash
# Installs the built package into a scratch prefix, builds the host example of this folder
# against it with find_package(QuaroChat), checks pkg-config's view of it, and runs the host
# against the loopback chat service. ctest runs it as installed_package:
#   check_installed_package.sh BUILD_DIR SOURCE_DIR SCRATCH LOOPBACK_TOOL [SANITIZERS]
# A package built with sanitizers needs their runtime in the host too: SANITIZERS (as given to
# -fsanitize=) builds the host with them.
set -euo pipefail
build_dir=$1 source_dir=$2 scratch=$3 tool=$4 sanitizers=${5:-}
host_flags=${sanitizers:+-fsanitize=$sanitizers}
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --build "$build_dir" --parallel "${BUILD_JOBS:-$(nproc)}" --target quarochat_package loopback_chat_service >/dev/null
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source_dir/examples/installed" -B "$scratch/host" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$host_flags" -DCMAKE_EXE_LINKER_FLAGS="$host_flags" >/dev/null
cmake --build "$scratch/host" --parallel "${BUILD_JOBS:-$(nproc)}" >/dev/null
pc_dir=$(dirname "$(find "$scratch/prefix" -name quarochat.pc | head -n1)")
PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs quarochat | grep -q -- "-lquarochat"

service_out=$scratch/service.out
"$tool" --user alice:alice-password --user bob:bob-password >"$service_out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1200); do  # up to a minute: a sanitizer build under load starts slowly
  grep -q '^ready$' "$service_out" && break
  sleep 0.05
done
chat_port=$(sed -n 's/^chat 127.0.0.1 \([0-9]*\)$/\1/p' "$service_out")
rest_url=$(sed -n 's/^rest \(.*\)$/\1/p' "$service_out")
[[ -n $chat_port && -n $rest_url ]] || { echo "the loopback service did not start" >&2; exit 1; }
# Two hosts, each a process of its own, send each other a message.
"$scratch/host/quarochat_host" "$chat_port" "$rest_url" alice alice-password bob "$scratch/alice" &
alice=$!
"$scratch/host/quarochat_host" "$chat_port" "$rest_url" bob bob-password alice "$scratch/bob"
wait "$alice"
