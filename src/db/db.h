#pragma once
// The SQLite layer in one include: SqliteDB, table declarations, queries and the installer.

#include "db/errors.h"     // IWYU pragma: export
#include "db/installer.h"  // IWYU pragma: export
#include "db/query.h"      // IWYU pragma: export
#include "db/row.h"        // IWYU pragma: export
#include "db/sqlite_db.h"  // IWYU pragma: export
#include "db/table.h"      // IWYU pragma: export
#include "db/value.h"      // IWYU pragma: export
