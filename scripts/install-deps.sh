#!/bin/bash
# Installs, with apt-get, what the build and the tests need and the machine
# lacks: the compiler and build tools, zlib and GoogleTest, and the reference
# tools the tests compare against (LLVM 14 tools, clang, ld.lld, qemu-user,
# the AArch64 C library and libgcc, pyelftools).  Only missing packages are
# installed; nothing is done when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config zlib1g-dev libgtest-dev
  llvm-14 clang-14 clang lld-14 lld llvm
  qemu-user python3 python3-pyelftools
  libc6-dev-arm64-cross libgcc-12-dev-arm64-cross libstdc++-12-dev-arm64-cross
  hyperfine bison flex srecord python3-intelhex
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
