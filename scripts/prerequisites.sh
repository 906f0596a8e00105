#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages that building and running the tests need. Run as root,
# it installs those that are missing (apt-get); run as another user, it prints
# the one command that installs them and fails. On a system without dpkg it
# checks nothing: configure then says what it lacks.
#   bash scripts/prerequisites.sh [PACKAGE...]   extra packages beside the test set
set -euo pipefail

packages=(cmake g++ libgtest-dev libgmock-dev libgnutls28-dev pkgconf python3 python3-pytest ser2net "$@")

command -v dpkg-query >/dev/null 2>&1 || exit 0
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "prerequisites: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
else
  echo "prerequisites: missing ${missing[*]}; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
