#include "core/settings/settings_db.h"

namespace orvane::core {

db::Schema SettingsDBInstaller::get_schema(int version) const {
    if (version == 1) return db::Schema(get_tables());
    return SettingsDB::get_schema(version);
}

db::Migrations SettingsDBInstaller::migrations() {
    // Version 2 changed what the program stores in the tables, not the tables themselves.
    return {{1, [] { return 2; }}};
}

}  // namespace orvane::core
