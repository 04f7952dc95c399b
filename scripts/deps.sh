#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and the machine
# lacks. Sourced by the other scripts.
# Installs the Debian packages named, as root or through sudo; nothing when none is named.
kelvo_install() {
  [ $# -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: $*" >&2
  "${sudo[@]}" apt-get update -qq && "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq "$@" >/dev/null
}

# What building the programs needs, and what the sample board makes and shows its archives with.
kelvo_sample_deps() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  command -v zip >/dev/null || need+=(zip)
  command -v nasm >/dev/null || need+=(nasm)
  command -v unzip >/dev/null || need+=(unzip)
  kelvo_install "${need[@]}"
}

# What the tests need beside the build.
kelvo_deps() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  command -v zip >/dev/null || need+=(zip)
  command -v unzip >/dev/null || need+=(unzip)
  command -v flock >/dev/null || need+=(util-linux)
  command -v python3 >/dev/null || need+=(python3)
  command -v setfattr >/dev/null || need+=(attr)
  # ACLs that let another user write, for the unit test of what a run trusts.
  command -v setfacl >/dev/null || need+=(acl)
  # clang and its libFuzzer runtime (the package for Debian's default clang), for the fuzz targets.
  if ! command -v clang++ >/dev/null; then
    need+=(clang libclang-rt-dev)
  elif [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    need+=(libclang-rt-dev)
  fi
  command -v strace >/dev/null || need+=(strace)
  command -v clang-format >/dev/null || need+=(clang-format)
  # Independent readers that judge the archives in the tests: 7-Zip and bsdtar.
  command -v 7zz >/dev/null || need+=(7zip)
  command -v bsdtar >/dev/null || need+=(libarchive-tools)
  # KELVO.COM is assembled with nasm, and tested where it runs: in a real DOSBox.
  command -v nasm >/dev/null || need+=(nasm)
  command -v dosbox >/dev/null || need+=(dosbox)
  kelvo_install "${need[@]}"
}

# What scripts/package needs: Debian's package tools, and man page linters for the tests.
kelvo_package_deps() {
  local need=()
  command -v dpkg-buildpackage >/dev/null || need+=(dpkg-dev)
  # dpkg-buildpackage always asks for build-essential, beside the package's own build needs.
  dpkg -s build-essential >/dev/null 2>&1 || need+=(build-essential)
  command -v dh >/dev/null || need+=(debhelper)
  command -v lintian >/dev/null || need+=(lintian)
  command -v fakeroot >/dev/null || need+=(fakeroot)
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  command -v nasm >/dev/null || need+=(nasm)
  command -v groff >/dev/null || need+=(groff)
  command -v man >/dev/null || need+=(man-db)
  command -v mandoc >/dev/null || need+=(mandoc)
  kelvo_install "${need[@]}"
}
