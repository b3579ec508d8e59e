#!/usr/bin/env bash
# The shared libraries export their API and nothing else: every defined dynamic
# symbol belongs to the qelstorage or qelcore namespaces (functions, data,
# vtables and type information), apart from the linker's own few.
set -euo pipefail
status=0
for lib in "$@"; do
  bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt \
        | grep -v -E 'qelstorage::|qelcore::|^_init$|^_fini$|^_edata$|^_end$|^__bss_start$' || true)
  if [ -n "$bad" ]; then
    echo "$lib exports symbols outside the API:"
    echo "$bad" | head -n 40
    status=1
  fi
  count=$(nm -D --defined-only "$lib" | wc -l)
  echo "$lib: $count exported symbols"
done
exit $status
