// Export macro of the qelstorage shared library. Everything else is hidden
// (-fvisibility=hidden), so the exported surface is exactly what carries it.
#pragma once

#define QELSTORAGE_API __attribute__((visibility("default")))
