#!/usr/bin/env bash
# Installs the Debian packages this project needs that are missing, with
# apt-get (through sudo when not run as root). The one set-up step that
# tools/test.sh and the demonstrations take first; the README lists the same
# packages.
# Usage: tools/install-deps.sh [--all] [--list]
#   (none)  what configuring and building the programs, tools and tests needs
#   --all   also what the rest of tools/test.sh needs: the benchmarks, the fuzz
#           build (clang), and the outside tools some tests call
#   --list  print the packages of the set, one a line, and install nothing
set -euo pipefail

build_packages=(cmake g++ ninja-build pkg-config libxml2-dev libgtest-dev libgmock-dev)
more_packages=(libxml2-utils libbenchmark-dev srecord clang libclang-rt-14-dev
               iproute2)  # "ip netns" for the tests that need a foreign sender; they skip without it

all=0
list=0
for arg in "$@"; do
  case "$arg" in
    --all) all=1 ;;
    --list) list=1 ;;
    *) echo "usage: tools/install-deps.sh [--all] [--list]" >&2; exit 2 ;;
  esac
done
packages=("${build_packages[@]}")
[ $all = 1 ] && packages+=("${more_packages[@]}")
if [ $list = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: no dpkg-query here (not Debian?); make sure these are installed:" \
       "${packages[*]}" >&2
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package needed is installed already (${#packages[@]}; --list names them)" >&2
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if ! { "${sudo[@]}" apt-get update -qq &&
       "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
         "${missing[@]}"; }; then
  echo "install-deps: could not install ${missing[*]}" >&2
  exit 1
fi
