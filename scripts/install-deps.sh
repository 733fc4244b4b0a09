#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages the project builds, tests, packages and
# benchmarks with. Does nothing when they are all present already.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libraw-dev liblcms2-dev libjpeg-dev libexiv2-dev nlohmann-json3-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev
  libraw-bin exiv2 libimage-exiftool-perl hyperfine time bc python3 rawtherapee-data
  liblensfun-dev liblensfun-data-v1 libglib2.0-dev
  clang-14 libclang-rt-14-dev
  dpkg-dev man-db lintian qemu-user
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
