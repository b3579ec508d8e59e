#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small host program
# against it twice: through find_package(qelstorage) and through pkg-config.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The consumer starts libgit2, which reads the user's git configuration.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

mkdir -p "$work/consumer"
cat > "$work/consumer/main.cpp" <<'CPP'
// Touches each kind of exported symbol a host links against: functions, data
// (the result codes) and specialised member templates.
#include <qelstorage/qelstorage.h>
#include <cstdio>
#include <cstring>
#include <string>
int main(int argc, char** argv) {
  qelstorage::git::Startup();
  const char text[] = "hello";
  auto id = qelstorage::git::ComputeContentHash(text, 5);
  std::printf("%s\n", id.c_str());
  qelstorage::git::Shutdown();
  if (id.size() != 40) return 1;

  using namespace qelstorage::sqlite;
  if (kOK != 0 || kDone != 101 || argc < 2) return 2;
  std::u16string path;
  for (const char* c = argv[1]; *c; ++c) path.push_back(static_cast<char16_t>(*c));
  DbPtr db;
  if (Db::Open16(path.c_str(), db) != kOK || !KeyValueTable::CreateKeyValueTable(db)) return 3;
  const auto key = qelcore::ImmutableString::Create("k");
  const char bytes[] = {'a', '\0', 'b'};
  qelcore::ConstRecycledMemoryPtr in = qelcore::allocator::RecycledMemory::CreateCopy(bytes, 3), out;
  if (!KeyValueTable::WriteValueAs(db, key, in) || !KeyValueTable::ReadValueAs(db, key, out)) return 4;
  return out && out->size() == 3 && std::memcmp(out->data(), bytes, 3) == 0 ? 0 : 5;
}
CPP
cat > "$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(qelstorage CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE qelstorage::qelstorage)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/build/consumer" "$work/cmake.db" | grep -qx 'b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0'

libdir=$(ls -d "$work"/prefix/lib* | head -n 1)
PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++20 "$work/consumer/main.cpp" -o "$work/consumer/pc" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qelstorage)
LD_LIBRARY_PATH="$libdir" "$work/consumer/pc" "$work/pc.db" >/dev/null
echo "installed package consumed through CMake and pkg-config"
