#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it only
# installs what is missing, and does nothing when all of it is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  protobuf-compiler libprotobuf-dev libprotoc-dev
  protobuf-compiler-grpc libgrpc++-dev libgrpc-dev
  libsqlite3-dev sqlite3 libyaml-cpp-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev zlib1g-dev libssl-dev
  libcli11-dev libkainjow-mustache-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libisal-dev
  fio libnbd-bin libnbd-dev nbdkit qemu-utils
  python3 python3-grpcio python3-protobuf
  tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
