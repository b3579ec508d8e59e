// Export macro of the qelcore shared library. Everything else is hidden
// (-fvisibility=hidden), so the exported surface is exactly what carries it.
#pragma once

#define QELCORE_API __attribute__((visibility("default")))
