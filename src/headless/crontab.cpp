/*
 * Switches the program's start-up entry in the user's crontab on and off. The current table is
 * read through the crontab program, edited as text, and installed again as a whole from a
 * temporary file. Entries are recognised by STARTUP_MARK, and other lines are carried over.
 */
#include "headless/crontab.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "headless/process.h"
#include "utils/log.h"

namespace orvane::headless {

std::optional<std::string> read_crontab() {
    auto r = run_program({"crontab", "-l"});
    if (r.exit_code == 0) return r.out;
    // Every cron flavour says "no crontab for <user>" when the user has none yet.
    if (r.exit_code > 0 && r.err.find("no crontab for") != std::string::npos) return std::string();
    log::warning("Cannot read the crontab (exit {}): {}", r.exit_code, r.err);
    return std::nullopt;
}

bool crontab_has_startup() {
    auto table = read_crontab();
    return table && table->find(STARTUP_MARK) != std::string::npos;
}

std::string crontab_with_startup(const std::string& table, bool on) {
    if (on) {
        // Switching on twice keeps the table as it is, so no second entry appears.
        if (table.find(STARTUP_MARK) != std::string::npos) return table;
        std::string out = table;
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + STARTUP_LINE + "\n";
    }
    std::istringstream in(table);
    std::string out, line;
    while (std::getline(in, line))
        if (line.find(STARTUP_MARK) == std::string::npos) out += line + "\n";
    return out;
}

bool set_crontab_startup(bool on) {
    auto table = read_crontab();
    if (!table) return false;
    std::string wanted = crontab_with_startup(*table, on);
    // Nothing to change counts as success, without running crontab again.
    if (wanted == *table) return true;

    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-crontab-XXXXXX").string();
    // mkstemp replaces the X's in place, so tmpl then holds the real file name used below.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        log::warning("Cannot create a temporary crontab file");
        return false;
    }
    size_t written = 0;
    // write may take only part of the data, so it continues from where the last call ended.
    while (written < wanted.size()) {
        ssize_t n = write(fd, wanted.data() + written, wanted.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    bool ok = false;
    // Installing replaces the whole table, so a partly written file must not get this far.
    if (written == wanted.size()) {
        auto r = run_program({"crontab", tmpl});
        ok = r.exit_code == 0;
        if (!ok) log::warning("crontab refused the new table (exit {}): {}", r.exit_code, r.err);
    }
    unlink(tmpl.c_str());
    return ok;
}

}  // namespace orvane::headless
