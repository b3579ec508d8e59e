// Every public header of qelstorage.
#pragma once

#include <qelstorage/Export.h>
#include <qelstorage/Git.h>
#include <qelstorage/GitTypes.h>
#include <qelstorage/KeyValueTable.h>
#include <qelstorage/ObjectDataCache.h>
#include <qelstorage/RopeBackends.h>
#include <qelstorage/RopeErrors.h>
#include <qelstorage/SQLite3OdbBackend.h>
#include <qelstorage/SQLite3Wrap.h>
#include <qelstorage/ZipFile.h>
