#pragma once
// Seeded two-sided histories: what a user does to the local folder, what another user does to
// the cloud, and what befalls the daemon (pauses, crashes, a failing network), with the virtual
// time that passes between them. A history is a pure function of its seed and options, and it
// reads back from its text form, so a failure is replayed from either.
//
// Steps name places from a small fixed set of folders and file names, so that both sides keep
// meeting the same names; a step whose place is not (or no longer) what it needs is skipped when
// it runs, never changed, so the history stays the same whatever the engine did before it.

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::sync::randomized {

struct Step {
    // "L." the local folder, "C." the cloud, "E." the daemon and the network.
    std::string kind;
    std::string a;       // a path (or the fault's or the crash's kind)
    std::string b;       // a second path, a new name, a target folder, or a write's size
    std::int64_t n = 0;  // a write's version, a count of loop turns or of requests, an index
    double gap = 0;      // virtual seconds that pass after the step

    std::string text() const {
        std::ostringstream out;
        out << kind << ' ' << (a.empty() ? "-" : a) << ' ' << (b.empty() ? "-" : b) << ' ' << n
            << ' ' << gap;
        return out.str();
    }
    static Step parse(const std::string& line) {
        Step s;
        std::istringstream in(line);
        in >> s.kind >> s.a >> s.b >> s.n >> s.gap;
        if (s.a == "-") s.a.clear();
        if (s.b == "-") s.b.clear();
        return s;
    }
};

struct HistoryOptions {
    int steps = 16;
    double fault_rate = 0.08;  // chance that a step is a fault of the network
    double crash_rate = 0.05;  // chance that a step is a crash of the daemon
    std::int64_t max_size = 300 * 1024;
    // Same-size edits that leave the file's time within the second: the engine takes them for
    // unchanged by design (see the README), so they are off unless asked for.
    bool same_tick = false;
};

inline std::string history_text(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& s : steps) out += s.text() + "\n";
    return out;
}

inline std::vector<Step> parse_history(const std::string& text) {
    std::vector<Step> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(Step::parse(line));
    return out;
}

class HistoryGenerator {
  public:
    HistoryGenerator(std::uint64_t seed, HistoryOptions options) : rng_(seed), opt_(options) {}

    std::vector<Step> generate() {
        std::vector<Step> out;
        for (int i = 0; i < opt_.steps; ++i) {
            Step s = next();
            track(s);
            // Small gaps mostly, none at times (back-to-back changes), now and then long enough
            // for the engine's delays to run out.
            const int g = pick(10);
            s.gap = g < 3 ? 0.0 : g < 8 ? pick(20) / 10.0 : 5.0 + pick(20);
            out.push_back(std::move(s));
        }
        return out;
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    std::string folder() {
        static const char* const all[] = {"", "", "a", "b", "a/c", "B"};
        return all[pick(6)];
    }
    std::string any_file() {
        static const char* const names[] = {"f1.txt", "f2.txt", "f3.bin", "F1.txt", "g.txt"};
        const std::string f = folder();
        return (f.empty() ? "" : f + "/") + names[pick(5)];
    }
    // Mostly a place an earlier step made (on either side: they meet once synced), so that
    // renames, moves and deletions find something; now and then any name at all.
    std::string file() {
        if (!files_.empty() && pick(10) < 7) return nth(files_, pick(static_cast<int>(files_.size())));
        return any_file();
    }
    std::string any_path() {
        if (pick(4) == 0) {
            const std::string f = folder();
            if (!f.empty()) return f;
        }
        return file();
    }
    static std::string nth(const std::set<std::string>& all, int i) {
        auto it = all.begin();
        std::advance(it, i);
        return *it;
    }
    static std::string parent(const std::string& p) {
        auto slash = p.rfind('/');
        return slash == std::string::npos ? "" : p.substr(0, slash);
    }
    static std::string base(const std::string& p) { return p.substr(p.rfind('/') + 1); }
    // What the generator believes exists after the step (only to aim the next ones).
    void track(const Step& s) {
        const bool file_step = s.kind == "L.write" || s.kind == "C.write" ||
                               s.kind == "L.write_during_upload";
        if (file_step) files_.insert(s.a);
        if (s.kind == "L.rename" && files_.erase(s.a)) files_.insert(s.b);
        if ((s.kind == "L.move" || s.kind == "C.move") && files_.erase(s.a))
            files_.insert((s.b.empty() ? "" : s.b + "/") + base(s.a));
        if (s.kind == "C.rename" && files_.erase(s.a))
            files_.insert((parent(s.a).empty() ? "" : parent(s.a) + "/") + s.b);
        if (s.kind == "L.delete" || s.kind == "C.delete" || s.kind == "C.trash") {
            for (auto it = files_.begin(); it != files_.end();)
                it = (*it == s.a || it->rfind(s.a + "/", 0) == 0) ? files_.erase(it) : std::next(it);
        }
    }
    std::int64_t size() {
        // Mostly small; sometimes large enough that a transfer takes several requests.
        switch (pick(6)) {
            case 0: return 1 + pick(16);
            case 1: return opt_.max_size / 2 + pick(static_cast<int>(opt_.max_size / 2));
            default: return 1 + pick(4096);
        }
    }
    // A write names its version (contents are told apart by it) and its size in `b`; the
    // same-size edit takes the size the file has when it runs.
    Step write(const char* kind, std::int64_t bytes) {
        return {kind, file(), std::to_string(bytes), ++versions_};
    }

    Step next() {
        if (chance(opt_.crash_rate)) return {"E.crash", pick(3) == 0 ? "any" : "transfer", "", pick(400)};
        if (chance(opt_.fault_rate)) {
            static const char* const faults[] = {"500", "503-upload", "429", "drop-download",
                                                 "drop-upload", "delay"};
            return {"E.fault", faults[pick(6)], "", 1 + pick(3)};
        }
        const int r = pick(100);
        if (r < 45) return local();
        if (r < 88) return remote();
        if (r < 94) return {pick(2) ? "E.pause" : "E.resume", "", "", 0};
        return {"E.wait", "", "", 0};
    }

    Step local() {
        const int r = pick(20);
        if (r < 6) return write("L.write", size());
        if (r < 8) return write(opt_.same_tick && pick(2) ? "L.same_tick" : "L.same", 0);
        if (r < 9) return write("L.write_during_upload", opt_.max_size + pick(1 << 20));
        if (r < 11) return {"L.rename", file(), any_file()};
        if (r < 13) return {"L.move", any_path(), folder()};
        if (r < 14) return {"L.case", any_path(), ""};
        if (r < 16) return {"L.delete", any_path(), ""};
        if (r < 18) return {"L.mkdir", folder().empty() ? "b" : folder(), ""};
        return {"L.move", folder().empty() ? "a" : folder(), folder()};
    }
    Step remote() {
        const int r = pick(20);
        if (r < 7) return write("C.write", size());
        if (r < 8) return {"C.mkdir", folder().empty() ? "a" : folder(), ""};
        if (r < 10) return {"C.rename", any_path(), base(any_file())};
        if (r < 12) return {"C.move", any_path(), folder()};
        if (r < 13) return {"C.case", any_path(), ""};
        if (r < 16) return {"C.trash", any_path(), ""};
        if (r < 18) return {"C.untrash", "", "", pick(4)};
        return {"C.delete", any_path(), ""};
    }

    std::mt19937_64 rng_;
    HistoryOptions opt_;
    std::int64_t versions_ = 0;
    std::set<std::string> files_;
};

}  // namespace orvane::sync::randomized
