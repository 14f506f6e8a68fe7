/*
 * Keeps accounts as rows and settings as JSON under text keys in one SQLite file. A Settings
 * object holds either db_, the writable database, or snapshot_, the read-only view made by
 * open_for_diagnosis, and never both. Reads choose between them by testing snapshot_, and the
 * writing methods call check_writable before they touch db_, which is null in a diagnosis object.
 * Rows from both sources pass through account_of and json_of, so callers get the same types either
 * way.
 */
#include "core/settings/settings.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/settings/settings_db.h"
#include "utils/log.h"

namespace orvane::core {

namespace {

constexpr std::string_view PAUSED_KEY = "paused";

// The account columns in the record's field order.
const db::Fields& account_fields() {
    // The snapshot queries in get_accounts and get_account spell out the same columns, and
    // account_of reads them by name. A new column has to be added in all of these places.
    static const db::Fields fields{"cloud", "id", "email", "name", "photo_url", "extras", "added_at", "read_only"};
    return fields;
}

// The file must exist with mode 0600 before SQLite opens it: SQLite creates a missing file with
// the process umask (0644 for most users), and its journal and WAL companions take the mode of
// the database file.
void create_private_file(const std::string& path) {
    if (std::filesystem::exists(path)) return;
    // O_EXCL makes the call fail rather than open a file that appeared after the exists test. The
    // new file is left empty, which SQLite accepts as a new database.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;  // created meanwhile: it is no longer ours to shape
        throw db::DBError(fmt::format("Cannot create {}: {}", quote_text(path), std::strerror(errno)));
    }
    ::close(fd);
}

// ReadOnlyFile::column makes no JSON values, so JSON read from a snapshot arrives as text and is
// parsed in the last branch.
Settings::Json json_of(const db::Value& value, std::string_view column) {
    switch (value.kind()) {
        case db::Value::Kind::JSON: return value.as_json();
        case db::Value::Kind::NULL_: return nullptr;
        default: return db::detail::parse_json_text(db::from_value<std::string>(value, column), column);
    }
}

// Numbers are taken as seconds unchanged and text goes through parse_added_at. Text it cannot read
// falls through to the same error as a null or any other kind.
double added_at_of(const db::Value& value, const std::string& id) {
    switch (value.kind()) {
        case db::Value::Kind::INTEGER:
        case db::Value::Kind::REAL: return value.as_double();
        case db::Value::Kind::TEXT:
            if (auto seconds = parse_added_at(value.as_text())) return *seconds;
            [[fallthrough]];
        default:
            throw db::DBError(fmt::format("Account {}: unreadable added_at {}", quote_text(id), value.repr()));
    }
}

cloud::Account account_of(const db::Row& row) {
    cloud::Account account;
    account.cloud = row.get<std::string>("cloud");
    // Read before extras and added_at, because the errors raised for those two name the account by
    // its id.
    account.id = row.get<std::string>("id");
    account.email = row.get<std::string>("email");
    account.name = row.get<std::string>("name");
    account.photo_url = row.get<std::optional<std::string>>("photo_url");
    try {
        account.extras = cloud::Extras(json_of(row["extras"], "extras"));
    } catch (const std::invalid_argument& e) {
        throw db::DBError(fmt::format("Account {}: {}", quote_text(account.id), e.what()));
    }
    account.added_at = added_at_of(row["added_at"], account.id);
    account.read_only = row.get<bool>("read_only");
    return account;
}

std::string sqlite_uri(const std::string& path) {
    std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    std::string out = "file://";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    // immutable: no lock is taken and no -wal or -shm file is created next to the owner's file.
    return out + "?mode=ro&immutable=1";
}

}  // namespace

std::string format_added_at(double seconds) {
    // Floor rather than a plain cast, so times before 1970 also round down: -0.5 becomes
    // 1969-12-31 23:59:59. The fraction is lost, and 86400.75 is written as 1970-01-02 00:00:00.
    // The text is UTC, as parse_added_at expects, and its fixed width lets the ORDER BY in
    // get_accounts sort it by time.
    std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Reads a UTC date with time, or else a plain number of seconds. For "1970-01-02T00:00:01.5Z" the
// scan fills seven fields and sets used to 19, ".5" becomes 0.5, the "Z" is accepted, and the
// result is 86401.5. Zones other than Z and +00:00 give nullopt, as no offset is applied.
std::optional<double> parse_added_at(std::string_view text) {
    std::string s(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    char sep = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &sep, &hour,
                    &minute, &second, &used) == 7 &&
        (sep == ' ' || sep == 'T')) {
        std::string_view rest = text.substr(static_cast<std::size_t>(used));
        double fraction = 0;
        if (rest.starts_with('.')) {
            std::size_t digits = 1;
            while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
            // The leading zero turns ".25" into "0.25"; a lone dot becomes "0." and adds nothing.
            fraction = std::strtod(std::string(rest.substr(0, digits)).insert(0, "0").c_str(), nullptr);
            rest.remove_prefix(digits);
        }
        if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
        // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
            return std::nullopt;
        std::tm tm{};
        // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
        // mktime would apply the local zone.
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        return static_cast<double>(timegm(&tm)) + fraction;
    }
    char* end = nullptr;
    double number = std::strtod(s.c_str(), &end);
    // The number must fill the whole text, so a date without a time, such as "2024-01-02", stops
    // at the first dash and is refused. The finite test keeps out "inf" and "nan", which strtod
    // accepts.
    if (!s.empty() && end && *end == '\0' && std::isfinite(number)) return number;
    return std::nullopt;
}

// A read-only snapshot of another user's file through SQLite's own read-only open: the storage
// layer's open sequence takes the exclusive lock and would switch the journal mode, which are
// both writes to a file that is not ours. A private cache, so that no connection of ours to the
// same file ever shares this read-only one.
class Settings::ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path) {
        if (!std::filesystem::exists(path))
            throw db::DBError(fmt::format("The settings file {} does not exist.", quote_text(path)));
        int rc = sqlite3_open_v2(sqlite_uri(path).c_str(), &db_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite can hand back a handle even when opening fails, and the message has to be
            // copied before that handle is closed. The destructor does not run when a constructor
            // throws, so the close happens here.
            std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw db::SqliteError(rc, fmt::format("{} ({})", message, quote_text(path)));
        }
        sqlite3_extended_result_codes(db_, 1);
    }
    ~ReadOnlyFile() { close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // May be called repeatedly, as the destructor does after an explicit close. The null handle
    // makes a later select throw instead of using a closed connection.
    void close() {
        std::lock_guard lock(mutex_);
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    std::vector<db::Row> select(const char* sql, const std::vector<std::string>& params) {
        std::lock_guard lock(mutex_);
        if (!db_) throw db::DBError("Cannot operate on a closed database (SettingsDB).");
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) throw db::SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sql);
        // Frees the statement on every way out, exceptions included. It is declared after the lock
        // and so runs before the unlock, while the connection cannot be closed by another thread.
        struct Finalize {
            sqlite3_stmt* stmt;
            ~Finalize() { sqlite3_finalize(stmt); }
        } finalize{stmt};
        // SQL parameters count from 1. Each is bound as text, and SQLITE_TRANSIENT makes SQLite
        // take its own copy.
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        // One list of names is shared by all rows of the result.
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) names->emplace_back(sqlite3_column_name(stmt, i));
        std::vector<db::Row> rows;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<db::Value> values;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) values.push_back(column(stmt, i));
            rows.emplace_back(names, std::move(values));
        }
        // The loop also ends on an error, so anything but SQLITE_DONE throws and the rows gathered
        // so far are discarded.
        if (rc != SQLITE_DONE) throw db::SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sql);
        return rows;
    }

private:
    static db::Value column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_NULL: return db::Value();
            case SQLITE_INTEGER: return db::Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
            case SQLITE_FLOAT: return db::Value(sqlite3_column_double(stmt, i));
            default: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                // The pointer is null for an empty blob, and a string must not be built from null.
                // Using the byte count keeps embedded zero bytes.
                return db::Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
            }
        }
    }

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

Settings::Settings(const std::string& path) : path_(path) {
    // Has to come first, before the installer or the database can create the file with a wider
    // mode. The inner block ends the installer's life before the lasting connection is opened.
    create_private_file(path);
    {
        SettingsDBInstaller installer(path);
        installer.install();
    }
    db_ = std::make_unique<SettingsDB>(path, db::Options{.allow_other_threads = true});
}

// Creates no file and runs no installer; db_ stays null for the life of the object.
Settings::Settings(DiagnosisTag, const std::string& path)
    : path_(path), snapshot_(std::make_unique<ReadOnlyFile>(path)) {}

std::unique_ptr<Settings> Settings::open_for_diagnosis(const std::string& path) {
    return std::unique_ptr<Settings>(new Settings(DiagnosisTag{}, path));
}

Settings::~Settings() {
    // An exception leaving a destructor would end the program, so a failed close is only logged.
    try {
        close();
    } catch (const std::exception&) {
        log::warning_exc(std::current_exception(), "Closing the settings file failed");
    }
}

bool Settings::read_only() const { return snapshot_ != nullptr; }

void Settings::close() {
    if (db_) db_->close();
    if (snapshot_) snapshot_->close();
}

void Settings::check_writable() const {
    if (snapshot_)
        throw db::DBError(fmt::format("The settings file {} is open read-only for diagnosis.", quote_text(path_)));
}

void Settings::add_account(const cloud::Account& account) {
    check_writable();
    db_->query(SettingsDB::accounts)
        .update_or_insert({{"cloud", account.cloud},
                           {"email", account.email},
                           {"name", account.name},
                           {"photo_url", account.photo_url},
                           {"read_only", account.read_only},
                           {"extras", account.extras.values()},
                           {"added_at", format_added_at(account.added_at)}},
                          {{"id", account.id}});
}

std::vector<cloud::Account> Settings::get_accounts() {
    std::vector<db::Row> rows;
    if (snapshot_)
        rows = snapshot_->select(
            "SELECT cloud, id, email, name, photo_url, extras, added_at, read_only FROM accounts "
            "ORDER BY added_at, rowid",
            {});
    else
        rows = db_->query(SettingsDB::accounts).select_all(account_fields(), {{"order_by", "added_at, rowid"}});
    std::vector<cloud::Account> out;
    out.reserve(rows.size());
    // One unreadable row throws and fails the whole list.
    for (const auto& row : rows) out.push_back(account_of(row));
    return out;
}

std::optional<cloud::Account> Settings::get_account(const std::string& id) {
    std::optional<db::Row> row;
    if (snapshot_) {
        auto rows = snapshot_->select(
            "SELECT cloud, id, email, name, photo_url, extras, added_at, read_only FROM accounts WHERE id = ?",
            {id});
        if (!rows.empty()) row = std::move(rows.front());
    } else {
        row = db_->query(SettingsDB::accounts).select_first(account_fields(), {{"id", id}});
    }
    // An unknown id gives nullopt, while a row that exists but cannot be read throws from
    // account_of.
    if (!row) return std::nullopt;
    return account_of(*row);
}

void Settings::remove_account(const std::string& id) {
    check_writable();
    db_->query(SettingsDB::accounts).delete_rows({{"id", id}});
}

bool Settings::get_paused() {
    auto value = get_setting(PAUSED_KEY);
    // A missing flag means not paused, and so does a stored 1 or "yes", with a warning.
    if (!value) return false;
    if (!value->is_boolean()) {
        log::warning("The stored pause flag is not a truth value; reading it as not paused");
        return false;
    }
    return value->get<bool>();
}

void Settings::set_paused(bool paused) { save_setting(PAUSED_KEY, paused); }

std::optional<Settings::Json> Settings::get_setting(std::string_view key) {
    if (snapshot_) {
        auto rows = snapshot_->select("SELECT encoded_value FROM settings WHERE key = ?", {std::string(key)});
        if (rows.empty()) return std::nullopt;
        auto value = json_of(rows.front()[0], key);
        // A stored null is reported as absent, so callers need not tell the two apart.
        if (value.is_null()) return std::nullopt;
        return value;
    }
    return db_->query(SettingsDB::settings).get(key);
}

Settings::Json Settings::get_setting(std::string_view key, Json default_value) {
    auto value = get_setting(key);
    // Tests presence, not truth: a stored false or 0 is returned and does not give way to the
    // default.
    return value ? std::move(*value) : std::move(default_value);
}

// Takes any JSON under any key; the checks that fit a value to its setting happen earlier, in
// AppSettings::save_setting.
void Settings::save_setting(std::string_view key, const Json& value) {
    check_writable();
    db_->query(SettingsDB::settings).set(key, value);
}

}  // namespace orvane::core
